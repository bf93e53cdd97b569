// Interface contract and the stock fallback: identity, the virtual slot of
// every operation and the operation table, the enumerations, the default-implementation slot and
// every answer of IDisplayDefault.
#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>
#include <android/binder_enums.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_util.h"

namespace {

using namespace ::aidl::vendor::zarvo::hardware::quenvar;
using ::ndk::ScopedAStatus;

// Checks the compiled interface against numbers and names written out by hand, so that a reordered
// virtual function or a renumbered transaction code fails here. Slots are read from member
// pointers by slotOf, gathered into one table of rows, and compared both with the expected
// positions and with the library's operation table. The later tests work on live objects: one
// installs fallbacks in the process-wide default slot, the others call IDisplayDefault directly.
// Result variables are mostly preset to odd values first, since an untouched result is part of
// what is checked.
TEST(Identity, Constants) {
    EXPECT_STREQ(IDisplay::descriptor, "vendor.zarvo.hardware.quenvar.IDisplay");
    EXPECT_EQ(IDisplay::version, 2);
    EXPECT_EQ(IDisplay::hash, "notfrozen");
}

// ---------------------------------------------------------------------------------------------
// Slot order: the binary contract with separately built services and clients.

// The vtable slot of a virtual member function, counted from 1 as the interface's contract does (the two
// destructors are slots 1 and 2), read from the Itanium C++ ABI's representation of a pointer to
// member function {ptr, adj}: generically ptr is 1 + the slot's byte offset in the vtable; the ARM
// variant (32 and 64 bit) keeps the offset in ptr and marks a virtual function by adj's low bit.
// 0 for anything that is not a virtual function of the primary vtable.
template <typename Member>
int slotOf(Member member) {
    // The layout read below holds for pointers to member functions only; a pointer to a data
    // member is represented differently and would give a meaningless slot.
    static_assert(std::is_member_function_pointer_v<Member>);
    struct Representation {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    static_assert(sizeof(Member) == sizeof(Representation));
    // Copying the bytes is the defined way to look inside a member pointer, where a cast between
    // the two types would not be. The size check above guarantees that the copy fills both fields
    // and reads nothing beyond the pointer.
    std::memcpy(&rep, &member, sizeof rep);
#if defined(__arm__) || defined(__aarch64__)
    // Here adj holds twice the this-adjustment plus the virtual bit. A clear low bit means an
    // ordinary function, and a remaining adjustment means a base that is not at offset 0, whose
    // slots belong to another vtable.
    if ((rep.adj & 1) == 0 || (rep.adj >> 1) != 0) return 0;
    const uintptr_t offset = rep.ptr;
#else
    // Function addresses are even on these targets, so an odd ptr marks a virtual function. Any
    // non-zero adj is a this-adjustment and rules out the primary vtable.
    if ((rep.ptr & 1) == 0 || rep.adj != 0) return 0;
    const uintptr_t offset = rep.ptr - 1;
#endif
    // Slots are one pointer wide. With 8-byte pointers, displayGetBrightness in slot 7 lies at
    // offset 48, so ptr is 49 generically and 48 on ARM; both give 48 / 8 + 1 = 7.
    return static_cast<int>(offset / sizeof(void*)) + 1;
}

// createBinder is protected: only a class derived from BnDisplay may name it.
struct BnDisplayProbe : BnDisplay {
    // Access to a protected member through a member pointer must name the derived class; writing
    // &BnDisplay::createBinder would not compile even here. The slot is still the one BnDisplay
    // uses, because the probe overrides nothing.
    static int createBinderSlot() { return slotOf(&BnDisplayProbe::createBinder); }
};

// One virtual function as found and as expected. The measured slot and the hand-written one stay
// separate fields, so that a failure shows both numbers.
struct SlotRow {
    const char* name;
    int slot;          // where it is
    int expectedSlot;  // where the contract puts it
    int32_t code;      // its transaction code, or -1 for none
};

// Makes the row's name and its measured slot from the same token, so the two cannot drift apart.
// The code is -1 because these functions are not looked up in the operation table.
#define QV_BASE(member, slot)                        \
    SlotRow {                                        \
#member, slotOf(&IDisplay::member), slot, -1 \
    }
// As above, but the code comes from the library's lookup by member pointer. Only the slot argument
// is written by hand, which keeps the expectation independent of the library.
#define QV_OPERATION(member, slot)                                                    \
    SlotRow {                                                                         \
#member, slotOf(&IDisplay::member), slot, kOperationCode < &IDisplay::member> \
    }

// Rows must stay in slot order without gaps: the operation table test finds operation i at row i +
// 4, after the four base functions in slots 3 to 6.
std::vector<SlotRow> slotTable() {
    return {
            QV_BASE(asBinder, 3),
            QV_BASE(isRemote, 4),
            QV_BASE(dump, 5),
            QV_BASE(handleShellCommand, 6),
            QV_OPERATION(displayGetBrightness, 7),
            QV_OPERATION(displayGetFps, 8),
            QV_OPERATION(displayGetFpsSequence, 9),
            QV_OPERATION(displayGetInfo, 10),
            QV_OPERATION(displaySetAodBrightness, 11),
            QV_OPERATION(displaySetBrightness, 12),
            QV_OPERATION(displaySetFps, 13),
            QV_OPERATION(getDisplayPanelType, 14),
            QV_OPERATION(mftDisplayTest, 15),
            QV_OPERATION(mftSetEndTimeOfAgeing, 16),
            QV_OPERATION(setColortemperature, 17),
            QV_OPERATION(displayWriteToOeminfo, 18),
            QV_OPERATION(displayWriteToOeminfoExt, 19),
            QV_OPERATION(KXsetLightBrightness, 20),
            QV_OPERATION(KXsetLight, 21),
            QV_OPERATION(displaySetIdleMode, 22),
            QV_OPERATION(displaySetSelfAdaptMinFps, 23),
            QV_OPERATION(DisplayUniversal, 24),
            SlotRow{"getInterfaceVersion", slotOf(&IDisplay::getInterfaceVersion), 25,
                    kGetInterfaceVersionCode},
            SlotRow{"getInterfaceHash", slotOf(&IDisplay::getInterfaceHash), 26,
                    kGetInterfaceHashCode},
            SlotRow{"BnDisplay::createBinder", BnDisplayProbe::createBinderSlot(), 27, -1},
    };
}

#undef QV_BASE
#undef QV_OPERATION

// Each operation is pinned to its own slot, so that a swap of any two fails; the 18 operations'
// transaction codes are their slot minus 6 (code 1 in slot 7).
TEST(SlotOrder, EveryOperationSitsInItsSlot) {
    const std::vector<SlotRow> rows = slotTable();
    ASSERT_EQ(rows.size(), 25u);
    for (const SlotRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.slot, row.expectedSlot);
        // Limits the code check to the operations: slot 7 needs code 1 and slot 24 needs code 18.
        // The base functions and createBinder carry -1, and the two interface queries have codes
        // that do not follow from their slots.
        if (row.expectedSlot >= 7 && row.expectedSlot <= 24) {
            EXPECT_EQ(row.code, row.expectedSlot - 6);
        }
    }
    // The two query rows fall outside the range checked in the loop, so their codes are compared
    // with literals here.
    EXPECT_EQ(kGetInterfaceVersionCode, 16777215u);
    EXPECT_EQ(kGetInterfaceHashCode, 16777214u);
}

// DisplayOperation takes its index as a template argument, so a run-time loop cannot walk it. The
// index sequence expands to one pair per operation, in increasing index order, which lets callers
// treat the vector position as the operation index.
template <size_t... I>
std::vector<std::pair<std::string_view, int>> operationTable(std::index_sequence<I...>) {
    return {{DisplayOperation<I>::name, slotOf(DisplayOperation<I>::method)}...};
}

// The operation table that the proxy and the dispatcher read lists the 18 operations in slot
// order, each under its own name.
TEST(SlotOrder, OperationTableFollowsSlotOrder) {
    const auto table = operationTable(std::make_index_sequence<kDisplayOperationCount>());
    // A fatal check, because the loop indexes rows with i + 4; with 18 entries the highest row
    // read is 21 of 0 to 24.
    ASSERT_EQ(table.size(), 18u);
    const std::vector<SlotRow> rows = slotTable();
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i << ": " << table[i].first);
        EXPECT_EQ(table[i].second, static_cast<int>(i) + 7);
        // The left side is a string_view, so this compares the characters and not the addresses of
        // two literals.
        EXPECT_EQ(table[i].first, rows[i + 4].name);
    }
}

// ---------------------------------------------------------------------------------------------
// Enumerations: int32 underneath; toString gives the name, or the number for any other value;
// ndk::enum_range visits the enumerators in declaration order.

template <typename E>
void expectEnumeration(const std::vector<std::pair<E, const char*>>& enumerators) {
    // The fixed underlying type also makes the casts further down well defined: any int32 can be
    // held by the enumeration, even one without an enumerator.
    static_assert(std::is_same_v<std::underlying_type_t<E>, int32_t>);
    std::vector<std::pair<E, std::string>> visited;
    for (E value : ndk::enum_range<E>()) visited.emplace_back(value, toString(value));
    // A missing or extra enumerator ends this helper before the loop could index past the shorter
    // list. The calling test still goes on to its next enumeration.
    ASSERT_EQ(visited.size(), enumerators.size());
    for (size_t i = 0; i < visited.size(); ++i) {
        EXPECT_EQ(visited[i].first, enumerators[i].first);
        EXPECT_EQ(visited[i].second, enumerators[i].second);
    }
    // None of these may be an enumerator of a type checked here, or toString would give its name.
    // They cover a negative number, an ordinary positive one and the lowest int32, whose sign and
    // full length must be printed.
    for (int32_t other : {-1, 42, std::numeric_limits<int32_t>::min()}) {
        EXPECT_EQ(toString(static_cast<E>(other)), std::to_string(other));
    }
}

TEST(Enumerations, NamesNumbersAndIteration) {
    expectEnumeration<DISPLAY_RET>({{DISPLAY_RET::SUCCESS, "SUCCESS"},
                                    {DISPLAY_RET::FAILURE, "FAILURE"},
                                    {DISPLAY_RET::INVALID_ARGUMENT, "INVALID_ARGUMENT"},
                                    {DISPLAY_RET::NOT_SUPPORTED, "NOT_SUPPORTED"},
                                    {DISPLAY_RET::BUSY, "BUSY"}});
    // The list comparison fixes names and order but not numbers, so the value that means success
    // is pinned separately.
    EXPECT_EQ(static_cast<int32_t>(DISPLAY_RET::SUCCESS), 0);
    expectEnumeration<DISPLAY_TEST_MODE>({{DISPLAY_TEST_MODE::NORMAL, "NORMAL"},
                                          {DISPLAY_TEST_MODE::FACTORY, "FACTORY"},
                                          {DISPLAY_TEST_MODE::AGEING, "AGEING"}});
    expectEnumeration<DISPLAY_TEST_ITEM>({{DISPLAY_TEST_ITEM::PATTERN_WHITE, "PATTERN_WHITE"},
                                          {DISPLAY_TEST_ITEM::PATTERN_BLACK, "PATTERN_BLACK"},
                                          {DISPLAY_TEST_ITEM::PATTERN_RED, "PATTERN_RED"},
                                          {DISPLAY_TEST_ITEM::PATTERN_GREEN, "PATTERN_GREEN"},
                                          {DISPLAY_TEST_ITEM::PATTERN_BLUE, "PATTERN_BLUE"},
                                          {DISPLAY_TEST_ITEM::GRAY_SCALE, "GRAY_SCALE"},
                                          {DISPLAY_TEST_ITEM::FLICKER, "FLICKER"}});
    expectEnumeration<KXType>({{KXType::BACKLIGHT, "BACKLIGHT"},
                               {KXType::NOTIFICATION, "NOTIFICATION"},
                               {KXType::BATTERY, "BATTERY"},
                               {KXType::ATTENTION, "ATTENTION"},
                               {KXType::BUTTONS, "BUTTONS"}});
}

// ---------------------------------------------------------------------------------------------
// The default-implementation slot. The only test in this binary that touches it, so that the
// process starts with it empty also when the whole binary runs in one process.

TEST(DefaultImplSlot, Rules) {
    // Bound as a reference, so each later look at slot sees what the latest setDefaultImpl call
    // left there.
    const std::shared_ptr<IDisplay>& slot = IDisplay::getDefaultImpl();
    EXPECT_EQ(&slot, &IDisplay::getDefaultImpl()) << "the slot itself, not a copy";
    EXPECT_EQ(slot, nullptr) << "empty in a fresh process";

    EXPECT_FALSE(IDisplay::setDefaultImpl(nullptr));
    EXPECT_EQ(slot, nullptr);

    std::shared_ptr<IDisplay> first = ndk::SharedRefBase::make<IDisplayDefault>();
    EXPECT_TRUE(IDisplay::setDefaultImpl(first));
    EXPECT_EQ(slot.get(), first.get());
    EXPECT_EQ(first.use_count(), 2) << "the slot holds one reference";

    // The earlier empty pointer met an empty slot; this one meets a full one. It also means that
    // the slot cannot be emptied this way, so the second object installed below stays there after
    // the test ends.
    EXPECT_FALSE(IDisplay::setDefaultImpl(std::shared_ptr<IDisplay>()));
    EXPECT_EQ(slot.get(), first.get()) << "an empty pointer keeps what the slot holds";

    std::shared_ptr<IDisplay> second = ndk::SharedRefBase::make<IDisplayDefault>();
    EXPECT_TRUE(IDisplay::setDefaultImpl(second));
    EXPECT_EQ(slot.get(), second.get()) << "the last call wins";
    EXPECT_EQ(first.use_count(), 1) << "the first object's reference is dropped";
    EXPECT_EQ(second.use_count(), 2);

    // The weak pointer does not keep the object alive, so expiry after the reset proves that the
    // slot no longer owns it.
    std::weak_ptr<IDisplay> firstGone = first;
    first.reset();
    EXPECT_TRUE(firstGone.expired());

    // What the slot holds answers as the installed object does.
    int32_t brightness = 17;
    EXPECT_EQ(IDisplay::getDefaultImpl()->displayGetBrightness(&brightness).getStatus(),
              STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(brightness, 17);
}

// ---------------------------------------------------------------------------------------------
// IDisplayDefault.

// The result places of every operation, preset so that any write to them shows.
struct Results {
    int32_t number = 0x13572468;
    // 0x7777 fits the int32 underneath but is no enumerator, so a write of a real answer such as
    // SUCCESS changes it.
    DISPLAY_RET ret = static_cast<DISPLAY_RET>(0x7777);
    DisplayOutInfo info{42, "untouched"};
    // Compares all three result places, so a call that writes to the wrong one is caught as well.
    bool operator==(const Results&) const = default;
};

using Call = std::function<ScopedAStatus(IDisplay&, Results&)>;

TEST(IDisplayDefault, EveryOperationAnswersUnknownTransaction) {
    const std::vector<LightState> lights = {LightState{1, {2}, 3, 4, 5}};
    const DISPLAY_DATA data{7, "data"};
    // The operations differ in inputs and result type; each lambda hides that behind one signature
    // and points the call at the matching member of Results. The inputs are arbitrary, because the
    // fallback must give the same answer whatever it is passed.
    const std::pair<const char*, Call> rows[] = {
            {"displayGetBrightness",
             [](IDisplay& d, Results& r) { return d.displayGetBrightness(&r.number); }},
            {"displayGetFps", [](IDisplay& d, Results& r) { return d.displayGetFps(1, &r.info); }},
            {"displayGetFpsSequence",
             [](IDisplay& d, Results& r) { return d.displayGetFpsSequence(2, &r.info); }},
            {"displayGetInfo",
             [](IDisplay& d, Results& r) { return d.displayGetInfo(3, &r.info); }},
            {"displaySetAodBrightness",
             [](IDisplay& d, Results& r) { return d.displaySetAodBrightness(4, &r.ret); }},
            {"displaySetBrightness",
             [](IDisplay& d, Results& r) { return d.displaySetBrightness(5, &r.ret); }},
            {"displaySetFps", [](IDisplay& d, Results& r) { return d.displaySetFps(60, &r.ret); }},
            {"getDisplayPanelType",
             [](IDisplay& d, Results& r) { return d.getDisplayPanelType(&r.number); }},
            {"mftDisplayTest",
             [](IDisplay& d, Results& r) {
                 return d.mftDisplayTest(DISPLAY_TEST_MODE::FACTORY, DISPLAY_TEST_ITEM::FLICKER,
                                         &r.info);
             }},
            {"mftSetEndTimeOfAgeing",
             [](IDisplay& d, Results& r) { return d.mftSetEndTimeOfAgeing(&r.ret); }},
            {"setColortemperature",
             [](IDisplay& d, Results& r) { return d.setColortemperature(6500, &r.ret); }},
            {"displayWriteToOeminfo",
             [](IDisplay& d, Results& r) { return d.displayWriteToOeminfo(8, &r.ret); }},
            {"displayWriteToOeminfoExt",
             [](IDisplay& d, Results& r) { return d.displayWriteToOeminfoExt(9, 10, &r.ret); }},
            {"KXsetLightBrightness",
             [](IDisplay& d, Results& r) { return d.KXsetLightBrightness(11, &r.ret); }},
            {"KXsetLight",
             [&lights](IDisplay& d, Results& r) {
                 return d.KXsetLight(KXType::BATTERY, lights, &r.ret);
             }},
            {"displaySetIdleMode",
             [](IDisplay& d, Results& r) { return d.displaySetIdleMode(1, &r.ret); }},
            {"displaySetSelfAdaptMinFps",
             [](IDisplay& d, Results& r) { return d.displaySetSelfAdaptMinFps(24, &r.ret); }},
            {"DisplayUniversal",
             [&data](IDisplay& d, Results& r) { return d.DisplayUniversal(12, data, &r.info); }},
    };
    const auto names = operationTable(std::make_index_sequence<kDisplayOperationCount>());
    ASSERT_EQ(std::size(rows), names.size()) << "one row per operation";

    // The baseline is taken before the first call. Each status lives in the loop body and is freed
    // at the end of its round, so an equal count afterwards means that none leaked.
    const int64_t statuses = ABinderHost_liveStatusCount();
    std::shared_ptr<IDisplay> fallback = ndk::SharedRefBase::make<IDisplayDefault>();
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& [name, call] = rows[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(name, names[i].first) << "rows in code order";
        Results results;
        const ScopedAStatus status = call(*fallback, results);
        EXPECT_FALSE(status.isOk());
        EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
        EXPECT_EQ(status.getStatus(), STATUS_UNKNOWN_TRANSACTION);
        EXPECT_EQ(results, Results{}) << "result place untouched";
    }
    EXPECT_EQ(ABinderHost_liveStatusCount(), statuses) << "every status freed";
}

TEST(IDisplayDefault, VersionHashAndBaseOperations) {
    std::shared_ptr<IDisplay> fallback = ndk::SharedRefBase::make<IDisplayDefault>();

    int32_t version = 99;
    ScopedAStatus status = fallback->getInterfaceVersion(&version);
    EXPECT_TRUE(status.isOk());
    EXPECT_EQ(version, 0) << "0, not the interface's version";

    // The call must replace what the string holds, not append to it or leave it, so different
    // starting texts have to end in the same answer.
    for (const char* held : {"", "notfrozen", "some text"}) {
        std::string hash = held;
        status = fallback->getInterfaceHash(&hash);
        EXPECT_TRUE(status.isOk());
        EXPECT_EQ(hash, "") << "held \"" << held << "\"";
    }

    EXPECT_EQ(fallback->asBinder().get(), nullptr);
    EXPECT_FALSE(fallback->isRemote());
    const char* args[] = {"-a"};
    EXPECT_EQ(fallback->dump(1, args, 1), STATUS_OK);
    EXPECT_EQ(fallback->handleShellCommand(0, 1, 2, args, 1), STATUS_OK);

    // Without a binder it travels as none.
    ndk::ScopedAParcel parcel = quenvar_test::newParcel();
    EXPECT_EQ(IDisplay::writeToParcel(parcel.get(), fallback), STATUS_OK);
    // Writing leaves the position at the end of the data; without going back to 0 the read would
    // find nothing.
    AParcel_setDataPosition(parcel.get(), 0);
    ndk::SpAIBinder binder;
    // The read itself must succeed: binder starts out null, so the null check that follows would
    // prove little alone.
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), binder.getR()), STATUS_OK);
    EXPECT_EQ(binder.get(), nullptr);
}

}  // namespace
