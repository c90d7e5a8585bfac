/*
 * Dispatches a read by its first bytes, and implements the value builder that the readers feed
 * through begin, key, add and end calls in markup order. These calls push and pop frames, count
 * every value and byte against the budgets, and drop values under unasked keys of the top
 * dictionary. A failing step records its Refusal and returns false, so the reader stops. The top
 * frame must be a dictionary, and its entries become the result when it ends.
 */
#include "Platform/AppKit/PropertyList.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "Platform/AppKit/PropertyListBuilder.h"
#include "Platform/Common/UTF8.h"

namespace appkit {

PropertyList::Outcome PropertyList::read(std::string_view bytes,
                                         const std::vector<std::string>& keys) {
    // Checked before anything is parsed.
    if (bytes.size() > sizeGuard) {
        return {std::nullopt, Refusal::tooLarge};
    }
    // The "bplist" prefix only picks the binary reader; that reader still requires "bplist00".
    return bytes.starts_with("bplist") ? readBinary(bytes, keys) : readXML(bytes, keys);
}

namespace propertylist {

Value textValue(std::string bytes, bool valid) {
    if (valid && platform::isUTF8(bytes)) {
        return Value(std::move(bytes));
    }
    // Text that fails validation keeps its bytes as data: a lone byte 0xFF reads as Data{0xFF}.
    return Value(Value::Data(bytes.begin(), bytes.end()));
}

bool ValueBuilder::refuse(Refusal refusal) {
    refusal_ = refusal;
    return false;
}

bool ValueBuilder::count(std::size_t bytes) {
    values_ += 1;
    bytes_ += bytes;
    // A key of 10 bytes counts one value and 10 bytes; the value budget is checked before the byte
    // budget.
    if (values_ > PropertyList::valueBudget) {
        return refuse(Refusal::valueBudget);
    }
    return bytes_ <= PropertyList::byteBudget || refuse(Refusal::byteBudget);
}

bool ValueBuilder::begin(bool dictionary, std::size_t length) {
    // Once top_ is set, the top dictionary has ended, so any further value is markup; inside a
    // dictionary, a container needs its key first.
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
    // The top frame is always kept; below it, a frame inherits whether its parent keeps what is
    // placed now.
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
    if (!platform::isUTF8(text)) {
        return refuse(Refusal::keyNotText);
    }
    if (!count(text.size())) {
        return false;
    }
    frames_.back().key = std::move(text);
    return true;
}

bool ValueBuilder::asked(const std::string& key) const {
    // An empty key list asks for every key.
    return keys_.empty() || std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

// Whether a value placed in `frame` now is kept.
bool ValueBuilder::keeps(const Frame& frame) const {
    if (!frame.kept) {
        return false;
    }
    // Filtering happens only in the top frame. With keys {"A"}, a dictionary under "B" is made
    // with kept false, so all of it is counted and checked but discarded.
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
    // The key is cleared even when the value is dropped, so the next value needs a key of its own.
    frame.key.reset();
    return true;
}

bool ValueBuilder::add(Value value, std::size_t bytes) {
    if (frames_.empty()) {
        return refuse(Refusal::markup);
    }
    // Values are counted before placing, so dropped values also spend the budgets.
    return count(bytes) && place(std::move(value));
}

bool ValueBuilder::end() {
    if (frames_.empty()) {
        return refuse(Refusal::markup);
    }
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) {
        // begin refuses a top frame that is not a dictionary, so its entries are the whole result.
        top_ = std::move(frame.entries);
        return true;
    }
    // A finished container becomes one value of its parent, under the parent's pending key.
    return frame.dictionary ? place(Value(std::move(frame.entries)))
                            : place(Value(std::move(frame.items)));
}

} // namespace propertylist
} // namespace appkit
