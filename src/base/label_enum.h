// Label enums: an enum whose every value names a metric label value (or a
// log attribute), written as one list so that the enumerators, their names
// and their count cannot drift apart. A counter array sized by the count
// then has a slot for every enumerator, and a new value is one line.
//
// The list is a macro taking a macro, one X(enumerator, "name") per value:
//
//   #define MORV_COLOURS(X) X(kRed, "red") X(kGreen, "green")
//   enum class Colour : uint8_t { MORV_COLOURS(MORV_LABEL_ENUMERATOR) };
//   inline constexpr std::string_view kColourNames[] = {MORV_COLOURS(MORV_LABEL_NAME)};
//   inline constexpr size_t kColours = std::size(kColourNames);
//
// The enumerators count up from 0 in the list's order, so a value is also
// its name's index.
#pragma once

#define MORV_LABEL_ENUMERATOR(enumerator, name) enumerator,
#define MORV_LABEL_NAME(enumerator, name) name,
