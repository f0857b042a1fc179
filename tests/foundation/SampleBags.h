// Record classes for the property-bag tests.
#pragma once

#include "foundation/PropertyBag.h"

// Every kind once, one extra value, and names for the settings store.
class SampleBag : public PropertyBag {
  public:
    // All the values start at zero or empty, so a test sees at once which ones a load has filled.
    uint32_t number = 0;
    TextValue text;
    TextValue secret;
    WordArrayValue units;
    uint32_t unnamed = 0;
    uint32_t extra = 0;
    int afterLoads = 0;
    // Both flags are passed into the slots of all six values, so setting one of them applies to
    // the whole bag.
    bool send = true, receive = true;

    // Has to agree with the cases in describe and the table in valueName, indexes 0 to 4. The
    // extra value is not counted, because extraField numbers it from 0 on its own.
    int32_t fieldCount() const override { return 5; }
    ValueSlot describe(int32_t i) override {
        switch (i) {
        case 0:
            return ValueSlot::ofDword(number, send, receive);
        case 1:
            return ValueSlot::ofText(text, send, receive);
        case 2:
            return ValueSlot::ofSecret(secret, send, receive);
        case 3:
            return ValueSlot::ofWordArray(units, send, receive);
        case 4:
            return ValueSlot::ofDword(unnamed, send, receive);
        default:
            return {};
        }
    }
    int32_t extraFieldCount() const override { return 1; }
    ValueSlot extraField(int32_t i) override {
        return i == 0 ? ValueSlot::ofDword(extra, send, receive) : ValueSlot();
    }
    RefPtr<PropertyBag> create() const override { return RefPtr<PropertyBag>(new SampleBag); }
    int32_t afterLoad() override {
        ++afterLoads;
        return 0;
    }
    std::string_view valueName(int32_t i) const override {
        static constexpr std::string_view names[] = {"Number", "Text", "Secret", "Units", ""};
        // The range check keeps an index such as -1 or 5 from reading outside the table.
        return i >= 0 && i < 5 ? names[i] : std::string_view();
    }
    // The call counter and the two flags stay out, so a loaded bag can equal its source although
    // its hook has run.
    bool operator==(const SampleBag& o) const {
        return number == o.number && text == o.text && secret == o.secret && units == o.units &&
               unnamed == o.unnamed && extra == o.extra;
    }
};
