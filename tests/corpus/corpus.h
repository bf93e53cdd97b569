// Malformed-input cases kept as data: the fixture format of tests/corpus/*.corpus.
//
//   # a comment, to the end of the line
//   case <name>                  starts a case; the name is the rest of the line
//   reader request|reply|frame|parcel   which reader the bytes go to
//   operation <name>             the operation (or getInterfaceVersion, getInterfaceHash)
//   code <n>                     instead of operation: a raw transaction code
//   expect <status>              OK, a STATUS_* name, or an EX_* name (EX_SERVICE_SPECIFIC <n>)
//   seen <text>                  request reader: the call the service saw, or none
//   result <text>                reply reader: the caller's out-parameter afterwards
//   fds <n>                      frame reader: n descriptors travel with the first byte
//   served <text>                frame reader: what a real server answers the bytes with, sent
//                                after a greeting: its frames as "Kind code" (e.g. "Reply 0"),
//                                space-separated, or "none"; the connection ends either way
//   greet no                     frame reader: the served bytes go without the greeting first
//   reads <name>...              parcel reader: the typed reads made in turn (parcel_reader.h)
//   fds <n>                      parcel reader: n descriptors in the parcel's table, before the
//                                bytes
//   result <text>                parcel reader: the values read, joined by "; "
//   allocated <calls>            parcel reader: what the allocators were asked for, or none;
//                                required where a read fails, so a refused count shows that no
//                                allocator ran
//   data                         the bytes follow, until "end":
//     i32 <v>...                 int32 values: decimal, 0x hex, INT32_MIN, INT32_MAX
//     str "<text>"               a string as the platform writes it: length, bytes, zero, padding
//     u16 <v>... / u64 <v>...    2- and 8-byte unsigned values, for the transport's frame fields
//     bytes <hh>...              raw bytes, no padding
//     @<label>                   names the current offset
//     size @<a> @<b> [+n|-n]     int32: offset of b minus offset of a, adjusted by n
//   end
//
// Labels may be used before they are defined, so a size item stays right when the case changes.
//
// The frame reader's expect is its verdict on the bytes while the peer is still connected:
//   accepted     one whole frame is handed out (result: "Kind data <n> objects <n> fd yes|no")
//   incomplete   no whole frame yet: the reader waits for more, and the peer closing then ends
//                the connection
//   refused      the connection ends at once: the header or the descriptors break the limits
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenvar_corpus {

struct ExpectedStatus {
    int32_t exception = 0;          // EX_NONE for OK and for transaction statuses
    int32_t serviceSpecific = 0;    // with EX_SERVICE_SPECIFIC
    int32_t status = 0;             // STATUS_OK unless EX_TRANSACTION_FAILED
};

struct CorpusCase {
    std::string file;
    int line = 0;
    std::string name;
    std::string reader;  // "request", "reply", "frame" or "parcel"
    std::string operation;
    bool hasCode = false;
    uint32_t code = 0;
    ExpectedStatus expect;
    std::string expectText;
    bool hasSeen = false;
    std::string seen;
    bool hasResult = false;
    std::string result;
    std::vector<uint8_t> data;
    int fds = 0;
    bool hasServed = false;
    std::string served;
    bool greet = true;
    std::vector<std::string> reads;
    bool hasAllocated = false;
    std::string allocated;
};

// Parses one fixture file; a malformed fixture throws std::runtime_error naming file and line.
std::vector<CorpusCase> parseCorpus(const std::string& path);

// Every *.corpus file in a directory, in name order.
std::vector<CorpusCase> loadCorpusDirectory(const std::string& directory);

}  // namespace quenvar_corpus
