// The binary form ("bplist00"): objects found through an offset table, containers holding
// references to other objects. Two passes: the first checks every object reached and measures,
// once per object, how many values and bytes the list makes when each reference is followed
// wherever it stands, so that a list beyond the budgets is refused before anything is made; the
// second makes the values, and only those that are kept.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "Platform/AppKit/PropertyList.h"
#include "Platform/AppKit/PropertyListBuilder.h"
#include "Platform/Common/UTF8.h"

namespace appkit {
namespace {

using propertylist::Refusal;
using propertylist::Value;

enum Kind : std::uint8_t {
    simple = 0x0, // booleans; null and fill are not read
    integer = 0x1,
    real = 0x2,
    date = 0x3,
    data = 0x4,
    ascii = 0x5,
    utf16 = 0x6,
    uid = 0x8,
    array = 0xA,
    set = 0xC,
    dictionary = 0xD,
};

// One object's marker and where its content lies.
struct Object {
    Kind kind;
    std::uint8_t info;       // the marker's low four bits
    std::uint64_t content;   // offset of the content, after the marker and any count
    std::uint64_t count = 0; // bytes of a number or date, or the length of a text or container

    bool container() const { return kind == array || kind == set || kind == dictionary; }
    bool text() const { return kind == ascii || kind == utf16; }
};

class BinaryReader {
public:
    BinaryReader(std::string_view bytes, const std::vector<std::string>& keys)
        : bytes_(bytes), builder_(keys) {}

    PropertyList::Outcome read();

private:
    // What following an object's references makes, within the budgets.
    struct Measure {
        std::uint32_t values = 0;
        std::uint32_t bytes = 0;
        std::uint8_t levels = 0; // containers on the longest path down, this one included
        bool text = false;       // a leaf that reads as text, and so may be a key
    };
    enum State : std::uint8_t { unseen, onPath, measured };

    std::optional<std::uint64_t> number(std::uint64_t at, std::uint64_t size) const;
    bool trailer();
    std::optional<Object> object(std::uint64_t index) const;
    std::optional<std::uint64_t> reference(const Object& container, std::uint64_t slot) const;
    std::optional<Measure> leafMeasure(const Object& leaf) const;
    bool measure();
    template <typename Append> bool decodeUTF16(const Object& leaf, Append append) const;
    std::optional<Value> leaf(const Object& leaf) const;
    bool build();
    bool refuse(Refusal refusal);

    std::string_view bytes_;
    std::uint64_t offsetSize_ = 0;
    std::uint64_t referenceSize_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t table_ = 0; // where the offset table begins; objects lie before it
    std::vector<Measure> measures_;
    std::vector<State> states_;
    propertylist::ValueBuilder builder_;
    Refusal refusal_ = Refusal::none;
};

bool BinaryReader::refuse(Refusal refusal) {
    refusal_ = refusal;
    return false;
}

std::optional<std::uint64_t> BinaryReader::number(std::uint64_t at, std::uint64_t size) const {
    if (size == 0 || size > 8 || at > bytes_.size() || size > bytes_.size() - at) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::uint64_t index = 0; index < size; ++index) {
        value = value << 8 | static_cast<std::uint8_t>(bytes_[at + index]);
    }
    return value;
}

bool BinaryReader::trailer() {
    constexpr std::size_t trailerSize = 32;
    if (!bytes_.starts_with("bplist00")) {
        return refuse(Refusal::notAList);
    }
    if (bytes_.size() < 8 + trailerSize) {
        return refuse(Refusal::trailer);
    }
    const std::uint64_t at = bytes_.size() - trailerSize;
    offsetSize_ = static_cast<std::uint8_t>(bytes_[at + 6]);
    referenceSize_ = static_cast<std::uint8_t>(bytes_[at + 7]);
    objects_ = *number(at + 8, 8);
    top_ = *number(at + 16, 8);
    table_ = *number(at + 24, 8);
    return (offsetSize_ >= 1 && offsetSize_ <= 8 && referenceSize_ >= 1 && referenceSize_ <= 8 &&
            objects_ >= 1 && top_ < objects_ && table_ >= 8 && table_ <= at &&
            objects_ <= (at - table_) / offsetSize_) ||
           refuse(Refusal::trailer);
}

// The object of an index, its marker and count checked to lie before the offset table.
std::optional<Object> BinaryReader::object(std::uint64_t index) const {
    auto offset = number(table_ + index * offsetSize_, offsetSize_);
    if (!offset || *offset < 8 || *offset >= table_) {
        return std::nullopt;
    }
    std::uint8_t marker = static_cast<std::uint8_t>(bytes_[*offset]);
    Object found{static_cast<Kind>(marker >> 4), static_cast<std::uint8_t>(marker & 0x0F),
                 *offset + 1};
    std::uint64_t size = 0; // bytes of content
    switch (found.kind) {
    case simple:
        if (found.info != 0x8 && found.info != 0x9) {
            return std::nullopt;
        }
        break;
    case integer:
        if (found.info > 4) {
            return std::nullopt;
        }
        size = found.count = std::uint64_t{1} << found.info;
        break;
    case real:
        if (found.info != 2 && found.info != 3) {
            return std::nullopt;
        }
        size = found.count = std::uint64_t{1} << found.info;
        break;
    case date:
        if (found.info != 3) {
            return std::nullopt;
        }
        size = found.count = 8;
        break;
    case uid:
        size = found.count = found.info + 1u;
        break;
    case data:
    case ascii:
    case utf16:
    case array:
    case set:
    case dictionary: {
        found.count = found.info;
        if (found.info == 0x0F) {
            // The length follows as an integer object of 1, 2, 4 or 8 bytes.
            auto lengthMarker = number(found.content, 1);
            if (!lengthMarker || *lengthMarker >> 4 != integer || (*lengthMarker & 0x0F) > 3) {
                return std::nullopt;
            }
            std::uint64_t lengthSize = std::uint64_t{1} << (*lengthMarker & 0x0F);
            auto length = number(found.content + 1, lengthSize);
            if (!length) {
                return std::nullopt;
            }
            found.count = *length;
            found.content += 1 + lengthSize;
        }
        // Every length is bounded by the bytes it takes, which lie within the file.
        std::uint64_t unit = found.kind == utf16        ? 2
                             : found.kind == dictionary ? 2 * referenceSize_
                             : found.container()        ? referenceSize_
                                                        : 1;
        if (found.count > bytes_.size() / unit) {
            return std::nullopt;
        }
        size = found.count * unit;
        break;
    }
    default:
        return std::nullopt;
    }
    if (found.content > table_ || size > table_ - found.content) {
        return std::nullopt;
    }
    return found;
}

// The object index in a container's reference slot (a dictionary's keys come first).
std::optional<std::uint64_t> BinaryReader::reference(const Object& container,
                                                     std::uint64_t slot) const {
    auto index = number(container.content + slot * referenceSize_, referenceSize_);
    if (!index || *index >= objects_) {
        return std::nullopt;
    }
    return index;
}

// Decodes a UTF-16 text, giving each code point to `append`; false when it is no text: a
// surrogate that is not the high half of a pair within the text followed by its low half.
template <typename Append> bool BinaryReader::decodeUTF16(const Object& leaf, Append append) const {
    for (std::uint64_t unit = 0; unit < leaf.count; ++unit) {
        char32_t code = static_cast<char32_t>(*number(leaf.content + 2 * unit, 2));
        if (code >= 0xD800 && code <= 0xDBFF && unit + 1 < leaf.count) {
            char32_t low = static_cast<char32_t>(*number(leaf.content + 2 * unit + 2, 2));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++unit;
            }
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
            return false;
        }
        append(code);
    }
    return true;
}

// A leaf counts the bytes it makes: those of its data, or of its text in UTF-8.
std::optional<BinaryReader::Measure> BinaryReader::leafMeasure(const Object& leaf) const {
    std::uint64_t bytes = 0;
    bool text = false;
    if (leaf.kind == data) {
        bytes = leaf.count;
    } else if (leaf.kind == ascii) {
        bytes = leaf.count;
        std::string_view content = bytes_.substr(leaf.content, leaf.count);
        text = std::all_of(content.begin(), content.end(),
                           [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
    } else if (leaf.kind == utf16) {
        text = decodeUTF16(leaf, [&](char32_t code) {
            bytes += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        });
        if (!text) {
            bytes = 2 * leaf.count; // the data of its units
        }
    }
    if (bytes > PropertyList::byteBudget) {
        return std::nullopt;
    }
    return Measure{1, static_cast<std::uint32_t>(bytes), 0, text};
}

// Checks every object reached from the top and measures the containers, each once, in a
// walk whose path holds at most the deepest nesting allowed.
bool BinaryReader::measure() {
    measures_.assign(objects_, Measure{});
    states_.assign(objects_, unseen);
    struct Step {
        std::uint64_t index;
        Object container;
        std::uint64_t slots;
        std::uint64_t next = 0;
        Measure measure{1, 0, 1};
    };
    std::vector<Step> path;
    auto enter = [&](std::uint64_t index, const Object& container) {
        if (path.size() >= PropertyList::maximumDepth) {
            return refuse(Refusal::depth);
        }
        states_[index] = onPath;
        std::uint64_t slots = container.count * (container.kind == dictionary ? 2 : 1);
        path.push_back(Step{index, container, slots});
        return true;
    };
    // Adds what a child makes to the container on top of the path.
    auto add = [&](const Measure& child) {
        Measure& measure = path.back().measure;
        std::uint64_t values = std::uint64_t{measure.values} + child.values;
        std::uint64_t bytes = std::uint64_t{measure.bytes} + child.bytes;
        std::uint64_t levels = std::max<std::uint64_t>(measure.levels, child.levels + 1u);
        if (values > PropertyList::valueBudget) {
            return refuse(Refusal::valueBudget);
        }
        if (bytes > PropertyList::byteBudget) {
            return refuse(Refusal::byteBudget);
        }
        if (levels > PropertyList::maximumDepth) {
            return refuse(Refusal::depth);
        }
        measure = Measure{static_cast<std::uint32_t>(values), static_cast<std::uint32_t>(bytes),
                          static_cast<std::uint8_t>(levels)};
        return true;
    };
    auto top = object(top_);
    if (!top) {
        return refuse(Refusal::object);
    }
    if (top->kind != dictionary) {
        return refuse(Refusal::notAList);
    }
    if (!enter(top_, *top)) {
        return false;
    }
    while (!path.empty()) {
        Step& step = path.back();
        if (step.next == step.slots) {
            measures_[step.index] = step.measure;
            states_[step.index] = measured;
            Measure finished = step.measure;
            path.pop_back();
            if (!path.empty() && !add(finished)) {
                return false;
            }
            continue;
        }
        bool isKey = step.container.kind == dictionary && step.next < step.container.count;
        auto index = reference(step.container, step.next++);
        if (!index) {
            return refuse(Refusal::reference);
        }
        if (states_[*index] == onPath) {
            return refuse(Refusal::cycle);
        }
        if (states_[*index] == unseen) {
            auto child = object(*index);
            if (!child) {
                return refuse(Refusal::object);
            }
            if (child->container()) {
                if (isKey) {
                    return refuse(Refusal::keyNotText);
                }
                if (!enter(*index, *child)) {
                    return false;
                }
                continue;
            }
            auto leaf = leafMeasure(*child);
            if (!leaf) {
                return refuse(Refusal::byteBudget);
            }
            measures_[*index] = *leaf;
            states_[*index] = measured;
        }
        // Every key is checked here, also those of values that the second pass drops.
        if (isKey && !measures_[*index].text) {
            return refuse(Refusal::keyNotText);
        }
        if (!add(measures_[*index])) {
            return false;
        }
    }
    return true;
}

std::optional<Value> BinaryReader::leaf(const Object& leaf) const {
    const char* content = bytes_.data() + leaf.content;
    switch (leaf.kind) {
    case simple:
        return Value(leaf.info == 0x9);
    case integer:
    case uid: {
        // Stored as 64 bits: of a longer number only its low 64 bits, and an integer of eight
        // bytes in two's complement.
        std::uint64_t skipped = leaf.count > 8 ? leaf.count - 8 : 0;
        std::uint64_t value = *number(leaf.content + skipped, leaf.count - skipped);
        return Value(static_cast<std::int64_t>(value));
    }
    case real:
    case date: {
        double value = 0;
        if (leaf.count == 4) {
            value = std::bit_cast<float>(static_cast<std::uint32_t>(*number(leaf.content, 4)));
        } else {
            value = std::bit_cast<double>(*number(leaf.content, 8));
        }
        return leaf.kind == date ? Value(Value::Date{value}) : Value(value);
    }
    case data:
        return Value(Value::Data(content, content + leaf.count));
    case ascii: {
        std::string text(content, leaf.count);
        bool valid = true;
        for (char c : text) {
            valid = valid && static_cast<std::uint8_t>(c) < 0x80;
        }
        return propertylist::textValue(std::move(text), valid);
    }
    case utf16: {
        std::string text;
        if (!decodeUTF16(leaf, [&](char32_t code) { platform::appendUTF8(text, code); })) {
            // No text: the data of its units as they stand.
            return propertylist::textValue(std::string(content, 2 * leaf.count), false);
        }
        return propertylist::textValue(std::move(text));
    }
    default:
        return std::nullopt;
    }
}

// Makes the values, following every reference where it stands; the first pass has bounded
// what this makes and checked what it does not make: the values of keys not asked for.
bool BinaryReader::build() {
    struct Step {
        Object container;
        std::uint64_t next = 0;
    };
    std::vector<Step> path;
    auto enter = [&](const Object& container) {
        path.push_back(Step{container});
        return container.kind == dictionary ? builder_.beginDictionary()
                                            : builder_.beginArray(container.count);
    };
    // A leaf referred to again is copied from the last one made of it, not made afresh; only
    // leaves are made there, so an index found there needs no look at its object.
    struct Made {
        std::uint64_t index = ~std::uint64_t{0};
        std::optional<Value> value;
    };
    std::vector<Made> cache(1'024);
    auto made = [&](std::uint64_t index) -> Made& { return cache[index % cache.size()]; };
    auto leafAt = [&](std::uint64_t index) -> const std::optional<Value>& {
        Made& slot = made(index);
        if (slot.index != index) {
            slot.value = leaf(*object(index));
            slot.index = index;
        }
        return slot.value;
    };
    if (!enter(*object(top_))) {
        return false;
    }
    while (!path.empty()) {
        Step& step = path.back();
        const Object& container = step.container;
        if (step.next == container.count) {
            path.pop_back();
            if (!builder_.end()) {
                return false;
            }
            continue;
        }
        std::uint64_t slot = step.next++;
        if (container.kind == dictionary) {
            std::uint64_t index = *reference(container, slot);
            const std::optional<Value>& key = leafAt(index);
            if (!key || key->string() == nullptr) {
                return refuse(Refusal::keyNotText);
            }
            if (path.size() == 1 && !builder_.asked(*key->string())) {
                continue;
            }
            if (!builder_.key(*key->string())) {
                return false;
            }
            slot += container.count;
        }
        std::uint64_t index = *reference(container, slot);
        if (made(index).index != index) {
            Object child = *object(index);
            if (child.container()) {
                if (!enter(child)) {
                    return false;
                }
                continue;
            }
        }
        const std::optional<Value>& value = leafAt(index);
        if (!value) {
            return refuse(Refusal::object);
        }
        std::size_t size = value->string() != nullptr ? value->string()->size()
                           : value->get<Value::Data>() != nullptr
                               ? value->get<Value::Data>()->size()
                               : 0;
        if (!builder_.add(*value, size)) {
            return false;
        }
    }
    return true;
}

PropertyList::Outcome BinaryReader::read() {
    if (!trailer() || !measure()) {
        return {std::nullopt, refusal_};
    }
    // The measures have served; only the values remain to be made.
    std::vector<Measure>().swap(measures_);
    std::vector<State>().swap(states_);
    if (!build()) {
        return {std::nullopt, builder_.refusal() != Refusal::none ? builder_.refusal() : refusal_};
    }
    return {builder_.take(), Refusal::none};
}

} // namespace

PropertyList::Outcome PropertyList::readBinary(std::string_view bytes,
                                               const std::vector<std::string>& keys) {
    return BinaryReader(bytes, keys).read();
}

} // namespace appkit
