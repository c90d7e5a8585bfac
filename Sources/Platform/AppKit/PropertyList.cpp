#include "Platform/AppKit/PropertyList.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "Platform/AppKit/PropertyListBuilder.h"

namespace appkit {

PropertyList::Outcome PropertyList::read(std::string_view bytes,
                                         const std::vector<std::string>& keys) {
    if (bytes.size() > sizeGuard) {
        return {std::nullopt, Refusal::tooLarge};
    }
    return bytes.starts_with("bplist") ? readBinary(bytes, keys) : readXML(bytes, keys);
}

namespace propertylist {

bool isUTF8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto byte = [&](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
        std::uint8_t lead = byte(at);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong form
            high = lead == 0xED ? 0x9F : 0xBF; // no surrogate
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong form
            high = lead == 0xF4 ? 0x8F : 0xBF; // nothing beyond U+10FFFF
        } else {
            return false;
        }
        if (bytes.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) {
            return false;
        }
        for (std::size_t index = 2; index < length; ++index) {
            if (byte(at + index) < 0x80 || byte(at + index) > 0xBF) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

void appendUTF8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

Value textValue(std::string bytes, bool valid) {
    if (valid && isUTF8(bytes)) {
        return Value(std::move(bytes));
    }
    return Value(Value::Data(bytes.begin(), bytes.end()));
}

bool ValueBuilder::refuse(Refusal refusal) {
    refusal_ = refusal;
    return false;
}

bool ValueBuilder::count(std::size_t bytes) {
    values_ += 1;
    bytes_ += bytes;
    if (values_ > PropertyList::valueBudget) {
        return refuse(Refusal::valueBudget);
    }
    return bytes_ <= PropertyList::byteBudget || refuse(Refusal::byteBudget);
}

bool ValueBuilder::begin(bool dictionary, std::size_t length) {
    if (top_ || (inDictionary() && !hasKey())) {
        return refuse(Refusal::markup);
    }
    if (frames_.empty() && !dictionary) {
        return refuse(Refusal::notAList);
    }
    if (frames_.size() >= PropertyList::maximumDepth) {
        return refuse(Refusal::depth);
    }
    if (!count(0)) {
        return false;
    }
    bool kept = frames_.empty() || keeps(frames_.back());
    frames_.push_back(Frame{dictionary, {}, {}, std::nullopt, kept});
    if (kept && length > 0) {
        // Each item counts against the value budget; a longer list is refused by its end.
        frames_.back().items.reserve(std::min(length, PropertyList::valueBudget - values_ + 1));
    }
    return true;
}

bool ValueBuilder::beginArray(std::size_t length) {
    return begin(false, length);
}

bool ValueBuilder::beginDictionary() {
    return begin(true, 0);
}

bool ValueBuilder::key(std::string text) {
    if (!inDictionary() || hasKey()) {
        return refuse(Refusal::markup);
    }
    if (!isUTF8(text)) {
        return refuse(Refusal::keyNotText);
    }
    if (!count(text.size())) {
        return false;
    }
    frames_.back().key = std::move(text);
    return true;
}

bool ValueBuilder::asked(const std::string& key) const {
    return keys_.empty() || std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

// Whether a value placed in `frame` now is kept.
bool ValueBuilder::keeps(const Frame& frame) const {
    if (!frame.kept) {
        return false;
    }
    return &frame != &frames_.front() || !frame.key || asked(*frame.key);
}

bool ValueBuilder::place(Value value) {
    Frame& frame = frames_.back();
    if (frame.dictionary && !frame.key) {
        return refuse(Refusal::markup);
    }
    if (keeps(frame)) {
        if (frame.dictionary) {
            // Writers put keys in order: the end is the place of the next one, found at once.
            frame.entries.insert_or_assign(frame.entries.end(), std::move(*frame.key),
                                           std::move(value));
        } else {
            frame.items.push_back(std::move(value));
        }
    }
    frame.key.reset();
    return true;
}

bool ValueBuilder::add(Value value, std::size_t bytes) {
    if (frames_.empty()) {
        return refuse(Refusal::markup);
    }
    return count(bytes) && place(std::move(value));
}

bool ValueBuilder::end() {
    if (frames_.empty()) {
        return refuse(Refusal::markup);
    }
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) {
        top_ = std::move(frame.entries);
        return true;
    }
    return frame.dictionary ? place(Value(std::move(frame.entries)))
                            : place(Value(std::move(frame.items)));
}

} // namespace propertylist
} // namespace appkit
