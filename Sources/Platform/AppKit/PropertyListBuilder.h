#pragma once

// The pieces that the XML and the binary readers of PropertyList share: texts, and the builder
// that puts values into their containers without recursion.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/AppKit/PropertyList.h"

namespace appkit::propertylist {

using Value = PropertyList::Value;
using Refusal = PropertyList::Refusal;

// A string value: the text when `valid` and the bytes are UTF-8, else data holding the bytes.
Value textValue(std::string bytes, bool valid = true);

// Puts values into nested containers, innermost last, within the reader's depth and budgets.
// Every operation answers false when the list must be refused, and the builder, then spent,
// keeps the rule that refused it; a value out of place is refused as markup, which only XML
// can put there.
class ValueBuilder {
public:
    // `keys`, when not empty, are the only keys of the top dictionary whose values are kept;
    // the others are read and counted all the same, then dropped. The builder holds its own
    // copy: the keys asked for are few, and a builder may outlive the vector it was given.
    explicit ValueBuilder(std::vector<std::string> keys = {}) : keys_(std::move(keys)) {}

    // The top level must be a dictionary; lists open inside it. A list whose length is known
    // reserves its room at once instead of growing to twice its length.
    bool beginArray(std::size_t length = 0);
    bool beginDictionary();
    // The key of the next value in the innermost dictionary.
    bool key(std::string text);
    // A value for the innermost container: the next item of a list, or the value of the key
    // given last, which it replaces when the dictionary already holds that key.
    bool add(Value value, std::size_t bytes = 0);
    // Closes the innermost container. A key still waiting for its value is dropped.
    bool end();

    bool inDictionary() const { return !frames_.empty() && frames_.back().dictionary; }
    bool hasKey() const { return !frames_.empty() && frames_.back().key.has_value(); }
    // Whether the value of this key of the top dictionary is kept.
    bool asked(const std::string& key) const;
    // The top dictionary, once closed.
    std::optional<PropertyList::Dictionary> take() { return std::move(top_); }
    // The rule that refused the list; none while the builder is not spent.
    Refusal refusal() const { return refusal_; }

private:
    struct Frame {
        bool dictionary;
        Value::Array items;
        Value::Dictionary entries;
        std::optional<std::string> key;
        bool kept = true; // false: what it holds is dropped
    };

    bool refuse(Refusal refusal);
    bool begin(bool dictionary, std::size_t length);
    bool count(std::size_t bytes);
    bool keeps(const Frame& frame) const;
    bool place(Value value);

    std::vector<std::string> keys_;
    std::vector<Frame> frames_;
    std::optional<PropertyList::Dictionary> top_;
    std::size_t values_ = 0;
    std::size_t bytes_ = 0;
    Refusal refusal_ = Refusal::none;
};

} // namespace appkit::propertylist
