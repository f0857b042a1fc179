// The generic record: values addressed by index, each with a kind and two direction
// flags (send: the server sends it to an administration client; receive: it takes it
// from one). Table records and the server settings are property bags; the table
// layer maps values to fields by position, the settings store to registry names.
// A bag reports no failures of its own; afterLoad may refuse what was loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RefCounted.h"

enum class ValueKind : int32_t {
    None = -1,
    Dword = 0,
    Text = 1,
    WordArray = 2, // counted array of 16-bit units
    Secret = 3,    // a text that the settings store enciphers
};

using TextValue = std::optional<std::string>;
using WordArrayValue = std::optional<std::vector<uint16_t>>;

// Where one value lives, its kind and its flags. Built only through the typed
// factories, so the storage always has the type its kind names.
class ValueSlot {
  public:
    ValueSlot() = default;
    static ValueSlot ofDword(uint32_t& v, bool send, bool receive) {
        return {ValueKind::Dword, &v, send, receive};
    }
    static ValueSlot ofText(TextValue& v, bool send, bool receive) {
        return {ValueKind::Text, &v, send, receive};
    }
    static ValueSlot ofSecret(TextValue& v, bool send, bool receive) {
        return {ValueKind::Secret, &v, send, receive};
    }
    static ValueSlot ofWordArray(WordArrayValue& v, bool send, bool receive) {
        return {ValueKind::WordArray, &v, send, receive};
    }

    ValueKind kind() const { return kind_; }
    bool send() const { return send_; }
    bool receive() const { return receive_; }
    bool present() const { return storage_ != nullptr; }
    bool isText() const { return kind_ == ValueKind::Text || kind_ == ValueKind::Secret; }
    uint32_t* asDword() const {
        return kind_ == ValueKind::Dword ? static_cast<uint32_t*>(storage_) : nullptr;
    }
    TextValue* asText() const { return isText() ? static_cast<TextValue*>(storage_) : nullptr; }
    WordArrayValue* asWordArray() const {
        return kind_ == ValueKind::WordArray ? static_cast<WordArrayValue*>(storage_) : nullptr;
    }

  private:
    ValueSlot(ValueKind k, void* s, bool send, bool receive)
        : kind_(k), storage_(s), send_(send), receive_(receive) {}
    ValueKind kind_ = ValueKind::None;
    void* storage_ = nullptr;
    bool send_ = false;
    bool receive_ = false;
};

class PropertyBag : public RefCounted {
  public:
    // Number of main values.
    virtual int32_t fieldCount() const = 0;
    // Value i; an empty slot (kind None) for an index the bag does not know.
    virtual ValueSlot describe(int32_t i) = 0;
    // Values that the table layer does not store; none by default.
    virtual ValueSlot extraField(int32_t) { return {}; }
    virtual int32_t extraFieldCount() const { return 0; }
    // A new empty bag of the same class.
    virtual RefPtr<PropertyBag> create() const = 0;
    // Runs after a copy or a read (records derive and check values here); 0 is fine.
    virtual int32_t afterLoad() { return 0; }
    virtual bool skipKeyCheck() const { return false; }
    // The registry name of value i; empty when it has none.
    virtual std::string_view valueName(int32_t) const { return {}; }

    // Value i when it is a DWORD, else 0.
    virtual uint32_t getInt(int32_t i);
    // Value i when it is a present text (kinds 1 and 3), else null.
    virtual const std::string* getString(int32_t i);
    virtual uint32_t* intPtr(int32_t i);
    virtual TextValue* stringPtr(int32_t i);
    // Deep copy by this bag's kinds (a blank text becomes absent), then afterLoad.
    virtual int32_t copyFrom(PropertyBag& other);
    // Every text and array absent, every DWORD 0 (main and extra values).
    virtual void freeValues();
};
