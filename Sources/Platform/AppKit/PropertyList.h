#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace appkit {

// The reader of property lists, XML or binary, for the lists of other programs: it must never
// crash, stall or balloon on a hostile one. Its time is linear in the bytes plus the values it
// makes, it recurses on nothing the input chooses, and a list beyond its limits is unreadable.
class PropertyList {
public:
    // One value of a property list.
    class Value {
    public:
        using Array = std::vector<Value>;
        using Dictionary = std::map<std::string, Value>;
        // Seconds since 2001-01-01 00:00:00 UTC.
        struct Date {
            double seconds = 0;
            bool operator==(const Date&) const = default;
        };
        using Data = std::vector<std::uint8_t>;

    private:
        // A dictionary held on the heap, so that a value takes the room of a text, not of a
        // map, and lists of many values take less memory. Moved from, it holds none.
        struct Boxed {
            std::unique_ptr<Dictionary> entries;
            explicit Boxed(Dictionary value)
                : entries(std::make_unique<Dictionary>(std::move(value))) {}
            Boxed(const Boxed& other)
                : entries(other.entries ? std::make_unique<Dictionary>(*other.entries) : nullptr) {}
            Boxed(Boxed&&) noexcept = default;
            Boxed& operator=(const Boxed& other) { return *this = Boxed(other); }
            Boxed& operator=(Boxed&&) noexcept = default;
            bool operator==(const Boxed& other) const {
                return entries && other.entries ? *entries == *other.entries
                                                : entries == other.entries;
            }
        };

    public:
        using Storage =
            std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Boxed>;

        Value(Storage value) : value_(std::move(value)) {}
        Value(Dictionary entries) : value_(Boxed(std::move(entries))) {}

        // The value when it is of the asked kind, else null.
        template <typename T> const T* get() const {
            if constexpr (std::is_same_v<T, Dictionary>) {
                const Boxed* boxed = std::get_if<Boxed>(&value_);
                return boxed == nullptr ? nullptr : boxed->entries.get();
            } else {
                return std::get_if<T>(&value_);
            }
        }
        const std::string* string() const { return get<std::string>(); }

        bool operator==(const Value& other) const { return value_ == other.value_; }

    private:
        Storage value_;
    };
    using Dictionary = Value::Dictionary;
    static_assert(sizeof(Value) <= sizeof(std::string) + sizeof(void*));

    // Lists are read only up to this size; the size of Info.plist files that bundles read.
    static constexpr std::size_t sizeGuard = 2'000'000;
    // Lists and dictionaries nest at most this deep; the top dictionary is one level.
    static constexpr std::size_t maximumDepth = 64;
    // A binary list may reach one object from many places; every place counts against these,
    // which no XML list within the size guard reaches: each of its values takes at least six
    // bytes ("<key/>" in a list), and its texts and data, made UTF-8, at most twice the bytes
    // they take (a letter of ISO-8859-1 beyond ASCII makes two; two bytes of UTF-16 make at
    // most three). So the costliest list of either form makes what a list of the guard's size
    // can make.
    static constexpr std::size_t valueBudget = sizeGuard / 6;
    static constexpr std::size_t byteBudget = 2 * sizeGuard;

    // The rule that refused a list. It serves the reader's tests, which name the rule each
    // hostile list must break; the programs see only that there is no dictionary.
    enum class Refusal : std::uint8_t {
        none,        // the list was read
        tooLarge,    // more bytes than the size guard
        notAList,    // the bytes begin no list of either form, or its top value is no dictionary
        encoding,    // XML: an encoding not read, or UTF-16 of an odd number of bytes
        markup,      // XML: markup that is malformed or not of property lists
        number,      // XML: an integer or real not written by the grammar
        date,        // XML: a date not written by the grammar
        trailer,     // binary: a trailer that does not hold together
        object,      // binary: an object of no known kind, or not within the objects' bytes
        reference,   // binary: a reference to no object
        cycle,       // binary: a container that holds itself
        keyNotText,  // a key that is no text
        depth,       // nesting deeper than maximumDepth
        valueBudget, // more values than valueBudget
        byteBudget,  // more bytes of texts, keys and data than byteBudget
    };
    // The top dictionary of a list, or the rule that refused it.
    struct Outcome {
        std::optional<Dictionary> dictionary;
        Refusal refusal = Refusal::none;
    };

    // The top dictionary of the list; none when the bytes are no readable list, when its top
    // level is no dictionary, or when it exceeds a limit. A text that is not valid UTF-8 (or
    // UTF-16) is no text: it reads as data holding its bytes, and as a key makes the list
    // unreadable. When `keys` is not empty, the dictionary holds only those of its keys: the
    // rest of the list is read and checked all the same, but nothing of it is kept, and of a
    // binary list nothing of it is made.
    static std::optional<Dictionary> readDictionary(std::string_view bytes,
                                                    const std::vector<std::string>& keys = {}) {
        return read(bytes, keys).dictionary;
    }
    // The same, with the rule that refused the list.
    static Outcome read(std::string_view bytes, const std::vector<std::string>& keys = {});

private:
    static Outcome readXML(std::string_view bytes, const std::vector<std::string>& keys);
    static Outcome readBinary(std::string_view bytes, const std::vector<std::string>& keys);
};

} // namespace appkit
