// The fields of the interface's records, in wire order, as the tool reads and prints them. Every
// record is described here once; reading words or JSON into a record, printing it as JSON and
// naming its fields in errors all walk these lists, so no record has code of its own.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/DISPLAY_DATA.h>
#include <aidl/vendor/zarvo/hardware/quenvar/DisplayOutInfo.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>
#include <aidl/vendor/zarvo/hardware/quenvar/LightState.h>

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace quenvar::tool {

template <auto Member, ::aidl::vendor::zarvo::hardware::quenvar::OperationName Name>
struct Field {
    static constexpr auto member = Member;
    static constexpr std::string_view name = Name.text;
};

/** Specialised for each record: Fields, a tuple of Field in wire order. */
template <typename Record>
struct RecordDescription;

template <>
struct RecordDescription<::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_DATA> {
    using R = ::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_DATA;
    using Fields = std::tuple<Field<&R::value, "value">, Field<&R::text, "text">>;
};

template <>
struct RecordDescription<::aidl::vendor::zarvo::hardware::quenvar::DisplayOutInfo> {
    using R = ::aidl::vendor::zarvo::hardware::quenvar::DisplayOutInfo;
    using Fields = std::tuple<Field<&R::value, "value">, Field<&R::text, "text">>;
};

template <>
struct RecordDescription<::aidl::vendor::zarvo::hardware::quenvar::LightState> {
    using R = ::aidl::vendor::zarvo::hardware::quenvar::LightState;
    using Fields = std::tuple<Field<&R::value0, "value0">, Field<&R::values, "values">,
                              Field<&R::value1, "value1">, Field<&R::value2, "value2">,
                              Field<&R::value3, "value3">>;
};

template <typename T>
concept DescribedRecord = requires { typename RecordDescription<T>::Fields; };

/** Calls visit(FieldType{}) for each field of the record, in wire order. */
template <DescribedRecord Record, typename Visit>
void forEachField(Visit&& visit) {
    std::apply([&](auto... field) { (visit(field), ...); },
               typename RecordDescription<Record>::Fields{});
}

/** The type of a field's value. */
template <typename F, typename Record>
using FieldType = std::remove_cvref_t<decltype(std::declval<Record&>().*F::member)>;

/** "value0, values, value1, value2, value3": the field names for messages. */
template <DescribedRecord Record>
std::string fieldNames() {
    std::string names;
    forEachField<Record>([&](auto field) {
        names += (names.empty() ? "" : ", ") + std::string(decltype(field)::name);
    });
    return names;
}

/** The one message for a field that a record lacks, whichever syntax named it. */
template <DescribedRecord Record>
std::string unknownFieldMessage(std::string_view record, std::string_view key) {
    return "unknown field '" + std::string(key) + "' of " + std::string(record) + " (fields: " +
           fieldNames<Record>() + ")";
}

}  // namespace quenvar::tool
