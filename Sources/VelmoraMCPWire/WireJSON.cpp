/*
 * Parses JSON bytes into WireJSON and writes WireJSON back as canonical text, with a SHA-256
 * digest, member access and conversion from nlohmann::json. parse runs JSONScanner, a recursive
 * descent over the caller's bytes with a depth limit, duplicate-key refusal, UTF-8 checks and the
 * strict JSON number grammar. data runs CanonicalWriter, which writes members in the object's
 * iteration order with no whitespace, escapes only what must be escaped, and writes integral
 * numbers without fraction or exponent. Structural errors are WireFailure::invalid, and size and
 * depth overruns are WireFailure::limit. Bad string contents and number grammar raise
 * WireJSONTokenError.
 */
#include "VelmoraMCPWire/WireJSON.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "Platform/Common/DigestText.h"
#include "Platform/Common/Hex.h"
#include "Platform/Common/UTF8.h"

namespace {

// Integers whose magnitude is below 2^53 are held exactly by a double and fit an int64, so they
// can be written through the integer path.
constexpr double twoTo53 = 9007199254740992.0;
// Objects with at most this many keys test duplicates by a linear scan and are sorted by
// positions. Larger objects use a hash set instead.
constexpr std::size_t smallObject = 16;

bool isWhitespace(unsigned char byte) {
    return byte == 0x20 || byte == 0x09 || byte == 0x0A || byte == 0x0D;
}

// Any other byte stays inside the number token, so "12abc" becomes one token that the grammar
// check refuses.
bool isNumberDelimiter(unsigned char byte) {
    return isWhitespace(byte) || byte == ',' || byte == ']' || byte == '}';
}

[[noreturn]] void token(const char* why) {
    throw WireJSONTokenError(why);
}

// The parser's cursor over one document. It reads the caller's bytes in place: the size
// test has already passed, and the document outlives the scan.
class JSONScanner {
public:
    explicit JSONScanner(std::string_view bytes)
        : bytes_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

    // The top level is depth 0 and each container adds one, so nesting deeper than
    // WireJSON::maxDepth is refused as limit before more is read. Any byte that starts no other
    // value falls to number(), which refuses it.
    WireJSON value(int depth) {
        if (depth > WireJSON::maxDepth)
            throw WireFailure::limit();
        skipWhitespace();
        if (atEnd())
            throw WireFailure::invalid();
        switch (bytes_[readIndex_]) {
        case '"': {
            std::string text;
            string(text);
            return WireJSON(std::move(text));
        }
        case '[':
            return array(depth);
        case '{':
            return object(depth);
        case 't':
            literal("true");
            return WireJSON(true);
        case 'f':
            literal("false");
            return WireJSON(false);
        case 'n':
            literal("null");
            return WireJSON(nullptr);
        default:
            return WireJSON(number());
        }
    }

    void skipWhitespace() {
        while (readIndex_ < size_ && isWhitespace(bytes_[readIndex_]))
            ++readIndex_;
    }
    bool atEnd() const { return readIndex_ >= size_; }

private:
    // Elements and members gather on scratch stacks shared by all nesting levels, so each
    // container is allocated once, at its final size.
    WireJSON array(int depth) {
        ++readIndex_;
        skipWhitespace();
        if (!atEnd() && bytes_[readIndex_] == ']') {
            ++readIndex_;
            return WireJSON(WireJSON::Array());
        }
        // A nested container pushes above base and erases its own range before returning, so this
        // level's elements always lie contiguously from base to the end.
        const std::size_t base = elements_.size();
        for (;;) {
            elements_.push_back(value(depth + 1));
            skipWhitespace();
            if (atEnd())
                throw WireFailure::invalid();
            unsigned char byte = bytes_[readIndex_++];
            // A trailing comma is refused. In "[1,]" the next value() reaches ']', which falls to
            // number(), and an empty token is invalid.
            if (byte == ',')
                continue;
            if (byte == ']')
                break;
            throw WireFailure::invalid();
        }
        auto first = elements_.begin() + static_cast<std::ptrdiff_t>(base);
        // The elements are moved out once, into an array of their final size, and then dropped
        // from the scratch stack.
        WireJSON::Array result(std::make_move_iterator(first),
                               std::make_move_iterator(elements_.end()));
        elements_.erase(first, elements_.end());
        return WireJSON(std::move(result));
    }

    WireJSON object(int depth) {
        ++readIndex_;
        skipWhitespace();
        if (!atEnd() && bytes_[readIndex_] == '}') {
            ++readIndex_;
            return WireJSON(WireJSONObject());
        }
        const std::size_t base = members_.size();
        // Small objects test duplicates by a scan; large ones through a set of key views that
        // point into the document (or into copies, for keys written with escapes).
        std::optional<std::unordered_set<std::string_view>> seen;
        std::optional<std::deque<std::string>> decodedKeys;
        for (;;) {
            skipWhitespace();
            std::string key;
            // The key must start with a quotation mark, so "{,}" and unquoted keys are refused.
            std::string_view raw = string(key);
            std::size_t count = members_.size() - base;
            // count is the number of keys already stored. Keys 1 to 16 are scanned linearly, and
            // the set is built when the 17th key arrives.
            if (count < smallObject) {
                for (std::size_t i = base; i < members_.size(); ++i) {
                    const std::string& other = members_[i].first;
                    // Comparing size and first byte first skips most full string comparisons.
                    if (other.size() == key.size() && (key.empty() || other[0] == key[0]) &&
                        other == key) {
                        throw WireFailure::invalid();
                    }
                }
            } else {
                if (!seen) {
                    seen.emplace();
                    decodedKeys.emplace();
                    for (std::size_t i = base; i < members_.size(); ++i) {
                        // The stored keys are copied into a deque because members_ may reallocate
                        // as it grows and leave views into its strings dangling. A deque's
                        // emplace_back keeps earlier elements in place.
                        seen->insert(decodedKeys->emplace_back(members_[i].first));
                    }
                }
                // A key written without escapes equals its raw bytes, so the view can point into
                // the document, which outlives the scan. An escaped key needs its decoded copy.
                std::string_view view =
                    raw.size() == key.size() && std::memcmp(raw.data(), key.data(), raw.size()) == 0
                        ? raw
                        : std::string_view(decodedKeys->emplace_back(key));
                if (!seen->insert(view).second)
                    throw WireFailure::invalid();
            }
            skipWhitespace();
            if (atEnd() || bytes_[readIndex_] != ':')
                throw WireFailure::invalid();
            ++readIndex_;
            // The member is stored only after its key passed the duplicate test, so a repeated key
            // fails before its value is parsed.
            members_.emplace_back(std::move(key), value(depth + 1));
            skipWhitespace();
            if (atEnd())
                throw WireFailure::invalid();
            unsigned char byte = bytes_[readIndex_++];
            if (byte == ',')
                continue;
            if (byte == '}')
                break;
            throw WireFailure::invalid();
        }
        auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        const std::size_t count = members_.size() - base;
        WireJSONObject::Storage result;
        if (count <= smallObject) {
            // Small objects sort positions, so each member moves once, into its final place.
            std::array<std::uint8_t, smallObject> order;
            for (std::size_t i = 0; i < count; ++i) {
                std::uint8_t at = static_cast<std::uint8_t>(i);
                std::size_t j = i;
                // Keys are already unique, so the strict comparison never meets equal keys.
                for (; j > 0 && wireKeyLess(first[at].first, first[order[j - 1]].first); --j) {
                    order[j] = order[j - 1];
                }
                order[j] = at;
            }
            result.reserve(count);
            for (std::size_t i = 0; i < count; ++i)
                result.push_back(std::move(first[order[i]]));
        } else {
            // Larger objects are moved in document order, without sorting here.
            result.assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
        }
        members_.erase(first, members_.end());
        return WireJSON(WireJSONObject::fromUnique(std::move(result)));
    }

    // Only the word itself is matched here. In "trueX", the X is refused afterwards by the
    // caller's separator test or by parse's end-of-input test.
    void literal(const char* word) {
        for (const char* w = word; *w; ++w) {
            if (atEnd() || bytes_[readIndex_] != static_cast<unsigned char>(*w)) {
                throw WireFailure::invalid();
            }
            ++readIndex_;
        }
    }

    // Scans the token's extent first, then decodes its contents in one more pass. Returns the
    // raw bytes between the quotation marks.
    std::string_view string(std::string& out) {
        if (atEnd() || bytes_[readIndex_] != '"')
            throw WireFailure::invalid();
        std::size_t start = readIndex_ + 1;
        std::size_t i = start;
        for (;;) {
            if (i >= size_)
                throw WireFailure::invalid();
            unsigned char byte = bytes_[i];
            if (byte == '"')
                break;
            if (byte < 0x20)
                throw WireFailure::invalid();
            if (byte == '\\') {
                // A backslash as the last byte of the input can never be followed by a closing
                // quote.
                if (i + 1 >= size_)
                    throw WireFailure::invalid();
                i += 2;
                continue;
            }
            ++i;
        }
        readIndex_ = i + 1;
        decode(bytes_ + start, i - start, out);
        return {reinterpret_cast<const char*>(bytes_ + start), i - start};
    }

    // Escape letters and UTF-8 are validated here. The scan guaranteed a byte after every
    // backslash inside the token, so reading p[i + 1] stays within bounds.
    static void decode(const unsigned char* p, std::size_t n, std::string& out) {
        out.reserve(n);
        std::size_t i = 0;
        while (i < n) {
            unsigned char byte = p[i];
            if (byte != '\\') {
                std::size_t run = i;
                while (run < n && p[run] != '\\') {
                    // ASCII bytes take the fast path. A lead byte of 0x80 or above must start a
                    // complete, valid sequence, otherwise the length is 0.
                    if (p[run] < 0x80) {
                        ++run;
                        continue;
                    }
                    std::size_t length = platform::utf8SequenceLength(p + run, n - run);
                    if (length == 0)
                        token("string holds bytes that are not UTF-8");
                    run += length;
                }
                out.append(reinterpret_cast<const char*>(p + i), run - i);
                i = run;
                continue;
            }
            unsigned char letter = p[i + 1];
            i += 2;
            switch (letter) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t unit = hex4(p, n, i);
                i += 4;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (i + 6 > n || p[i] != '\\' || p[i + 1] != 'u') {
                        token("unpaired surrogate in u escape");
                    }
                    std::uint32_t low = hex4(p, n, i + 2);
                    if (low < 0xDC00 || low > 0xDFFF)
                        token("unpaired surrogate in u escape");
                    i += 6;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    token("unpaired surrogate in u escape");
                }
                // Escapes can put control bytes such as \n into the decoded text. MCPContract's
                // checkString and boundedString refuse them later.
                platform::appendUTF8(out, unit);
                break;
            }
            default:
                token("unknown escape in string");
            }
        }
    }

    // Reads exactly four hex digits starting at `at`, after checking that they lie within the
    // token.
    static std::uint32_t hex4(const unsigned char* p, std::size_t n, std::size_t at) {
        if (at + 4 > n)
            token("u escape needs four hexadecimal digits");
        std::uint32_t unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int digit = platform::hexValue(p[at + k]);
            if (digit < 0)
                token("u escape needs four hexadecimal digits");
            unit = unit << 4 | static_cast<std::uint32_t>(digit);
        }
        return unit;
    }

    // The token's extent is found by delimiters, checked against the grammar, and only then
    // converted.
    double number() {
        std::size_t start = readIndex_;
        while (readIndex_ < size_ && !isNumberDelimiter(bytes_[readIndex_]))
            ++readIndex_;
        std::size_t end = readIndex_;
        if (end == start)
            throw WireFailure::invalid();
        checkNumberGrammar(bytes_ + start, end - start);
        double result = 0;
        const char* first = reinterpret_cast<const char*>(bytes_ + start);
        const char* last = reinterpret_cast<const char*>(bytes_ + end);
        auto [ptr, ec] = std::from_chars(first, last, result);
        // On out of range, from_chars leaves result unset, so underflows decides. For example,
        // 1e-400 becomes 0, and 1e400 becomes HUGE_VAL, which the finiteness test refuses.
        if (ec == std::errc::result_out_of_range) {
            // Too large is refused below; too small rounds to zero, as any decoder reads it.
            result = underflows(first, last) ? 0.0 : HUGE_VAL;
            ec = std::errc();
            ptr = last;
        }
        if (ec != std::errc() || ptr != last)
            token("malformed number");
        if (!std::isfinite(result))
            throw WireFailure::invalid();
        // "-0" and "0" both become +0.0, so they compare equal and are written as 0.
        return result == 0 ? 0.0 : result;
    }

    // Whether a number token the double range cannot hold lies below it (true) or above it:
    // the place of its first significant digit, plus its exponent, decides.
    static bool underflows(const char* p, const char* end) {
        // For "0.00123e-320", the first significant digit lies after two zeros past the point, so
        // place is -3. With exponent -320 the sum is -323, which is below zero, so the number
        // underflows. For "123e400", place is 2, so the number overflows.
        long long place = 0; // decimal exponent of the first significant digit
        bool seenPoint = false, significant = false;
        for (; p < end && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '-')
                continue;
            if (*p == '.') {
                seenPoint = true;
                continue;
            }
            if (!significant && *p == '0') {
                if (seenPoint)
                    --place;
                continue;
            }
            if (!significant) {
                significant = true;
                if (seenPoint)
                    --place;
            } else if (!seenPoint) {
                ++place;
            }
        }
        long long exponent = 0;
        if (p < end) {
            ++p;
            bool negative = *p == '-';
            if (*p == '-' || *p == '+')
                ++p;
            for (; p < end; ++p)
                exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1'000'000'000);
            if (negative)
                exponent = -exponent;
        }
        // A token with no significant digit is zero, whatever its exponent.
        return !significant || place + exponent < 0;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    static void checkNumberGrammar(const unsigned char* p, std::size_t n) {
        std::size_t i = 0;
        auto digits = [&] {
            std::size_t from = i;
            while (i < n && p[i] >= '0' && p[i] <= '9')
                ++i;
            return i - from;
        };
        if (i < n && p[i] == '-')
            ++i;
        if (i < n && p[i] == '0') {
            ++i;
        } else if (i >= n || p[i] < '1' || p[i] > '9' || digits() == 0) {
            token("malformed number");
        }
        if (i < n && p[i] == '.') {
            ++i;
            if (digits() == 0)
                token("malformed number");
        }
        if (i < n && (p[i] == 'e' || p[i] == 'E')) {
            ++i;
            if (i < n && (p[i] == '+' || p[i] == '-'))
                ++i;
            if (digits() == 0)
                token("malformed number");
        }
        if (i != n)
            token("malformed number");
    }

    const unsigned char* bytes_;
    std::size_t size_;
    std::size_t readIndex_ = 0;
    // Scratch stacks shared by every nesting level of one parse.
    std::vector<WireJSON> elements_;
    WireJSONObject::Storage members_;
};

// Writes canonical text into a buffer that grows by doubling; `ensure` precedes every token.
class CanonicalWriter {
public:
    // The buffer starts at 256 bytes, and cursor_ and limit_ point into it.
    CanonicalWriter()
        : buffer_(256, '\0'), cursor_(buffer_.data()), limit_(cursor_ + buffer_.size()) {}
    CanonicalWriter(const CanonicalWriter&) = delete;
    CanonicalWriter& operator=(const CanonicalWriter&) = delete;

    // Trims the unused tail of the buffer and hands over the text. The writer's buffer is not used
    // afterwards.
    std::string finish() {
        buffer_.resize(static_cast<std::size_t>(cursor_ - buffer_.data()));
        return std::move(buffer_);
    }

    void write(const WireJSON& value) {
        switch (value.kind()) {
        case WireJSON::Kind::object: {
            put('{');
            bool first = true;
            // Members are written in the object's iteration order, so equal objects give identical
            // text.
            for (const auto& [key, member] : *value.fields()) {
                if (!first)
                    put(',');
                first = false;
                string(key);
                put(':');
                write(member);
            }
            put('}');
            return;
        }
        case WireJSON::Kind::array: {
            put('[');
            bool first = true;
            for (const auto& element : *value.elements()) {
                if (!first)
                    put(',');
                first = false;
                write(element);
            }
            put(']');
            return;
        }
        case WireJSON::Kind::string:
            string(*value.text());
            return;
        case WireJSON::Kind::number:
            number(*value.numeric());
            return;
        case WireJSON::Kind::boolean:
            raw(*value.flag() ? "true" : "false");
            return;
        case WireJSON::Kind::null:
            raw("null");
            return;
        }
    }

private:
    void ensure(std::size_t bytes) {
        if (static_cast<std::size_t>(limit_ - cursor_) >= bytes)
            return;
        std::size_t used = static_cast<std::size_t>(cursor_ - buffer_.data());
        // The buffer grows to double its size, or to enough for the request plus 256, whichever is
        // larger. For example, with 250 of 256 bytes used and 1,542 needed, it grows to 2,048. The
        // resize may move the buffer, so cursor_ and limit_ are recomputed from the new data.
        buffer_.resize(std::max(buffer_.size() * 2, used + bytes + 256));
        cursor_ = buffer_.data() + used;
        limit_ = buffer_.data() + buffer_.size();
    }

    void put(char c) {
        ensure(1);
        *cursor_++ = c;
    }

    void raw(std::string_view text) {
        ensure(text.size());
        std::memcpy(cursor_, text.data(), text.size());
        cursor_ += text.size();
    }

    void number(double number) {
        if (!std::isfinite(number))
            throw WireFailure::invalid();
        ensure(32);
        // For example, 48000.0 is written "48000", and -0.0 is written "0".
        const bool integral = number == std::trunc(number);
        if (integral && std::fabs(number) < twoTo53) {
            cursor_ = std::to_chars(cursor_, cursor_ + 32, static_cast<std::int64_t>(number)).ptr;
            return;
        }
        // Without a format, to_chars picks the shorter of fixed and scientific notation, such as
        // "0.5" or "1e+300".
        char* end = std::to_chars(cursor_, cursor_ + 32, number).ptr;
        // Fixed notation of a large integral value holds all of the double's exact digits.
        if (integral && std::find(cursor_, end, 'e') == end) {
            end = shortestFixed(cursor_, number);
        }
        cursor_ = end;
    }

    // An integral value in fixed notation: the fewest digits that read back as the same
    // double, then zeros up to the units.
    static char* shortestFixed(char* out, double number) {
        char text[32];
        const char* end =
            std::to_chars(text, text + sizeof text, number, std::chars_format::scientific).ptr;
        const char* mark = std::find(static_cast<const char*>(text), end, 'e');
        int exponent = 0;
        // The integer from_chars does not accept a leading '+', so that sign is skipped.
        std::from_chars(mark + (mark[1] == '+' ? 2 : 1), end, exponent);
        int digits = 0;
        for (const char* p = text; p != mark; ++p) {
            if (*p >= '0' && *p <= '9') {
                ++digits;
            }
            // The sign and the digits are copied, and the decimal point is dropped.
            if (*p != '.') {
                *out++ = *p;
            }
        }
        for (; digits <= exponent; ++digits) {
            *out++ = '0';
        }
        return out;
    }

    // Worst case is six bytes out per byte in (a u escape), so one ensure covers the string.
    void string(const std::string& text) {
        const std::size_t n = text.size();
        ensure(n * 6 + 2);
        char* out = cursor_;
        *out++ = '"';
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char byte = p[i];
            if (byte >= 0x20 && byte != '"' && byte != '\\') {
                *out++ = static_cast<char>(byte);
                continue;
            }
            *out++ = '\\';
            switch (byte) {
            case '"':
                *out++ = '"';
                break;
            case '\\':
                *out++ = '\\';
                break;
            case '\b':
                *out++ = 'b';
                break;
            case '\f':
                *out++ = 'f';
                break;
            case '\n':
                *out++ = 'n';
                break;
            case '\r':
                *out++ = 'r';
                break;
            case '\t':
                *out++ = 't';
                break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = platform::lowerHexDigits[byte >> 4];
                *out++ = platform::lowerHexDigits[byte & 0xF];
            }
        }
        *out++ = '"';
        cursor_ = out;
    }

    std::string buffer_;
    char* cursor_;
    char* limit_;
};

} // namespace

// The size test runs before any scan, and a negative limit refuses every input. After the value,
// only whitespace may remain, so "{} {}" is invalid.
WireJSON WireJSON::parse(std::string_view bytes, std::int64_t limit) {
    if (limit < 0 || bytes.size() > static_cast<std::uint64_t>(limit))
        throw WireFailure::limit();
    JSONScanner scanner(bytes);
    WireJSON result = scanner.value(0);
    scanner.skipWhitespace();
    if (!scanner.atEnd())
        throw WireFailure::invalid();
    return result;
}

std::string WireJSON::data() const {
    CanonicalWriter writer;
    writer.write(*this);
    return writer.finish();
}

// SHA-256 of the canonical text, so equal values always give the same 64-digit text. The length
// test ties the hash to the size that vl_digest_text expects.
std::string WireJSON::digest() const {
    std::string text = data();
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), hash, &length, EVP_sha256(), nullptr) != 1 ||
        length != VL_DIGEST_SIZE) {
        throw WireFailure::invalid();
    }
    char result[VL_DIGEST_TEXT_SIZE];
    vl_digest_text(hash, result);
    return result;
}

// Returns null for a value that is not an object and for a missing key. It never throws.
const WireJSON* WireJSON::subscript(std::string_view key) const noexcept {
    const Object* object = fields();
    if (!object)
        return nullptr;
    auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

// Only the number kind yields a value. No other kind is converted.
std::optional<double> WireJSON::numeric() const noexcept {
    if (const double* number = std::get_if<double>(&value_))
        return *number;
    return std::nullopt;
}

std::optional<bool> WireJSON::flag() const noexcept {
    if (const bool* value = std::get_if<bool>(&value_))
        return *value;
    return std::nullopt;
}

// Refuses a non-object, any key outside allowed, and any missing key of required. required is not
// checked against allowed.
const WireJSON::Object& WireJSON::exact(std::initializer_list<std::string_view> allowed,
                                        std::initializer_list<std::string_view> required) const {
    const Object* object = fields();
    if (!object)
        throw WireFailure::invalid();
    auto contains = [](std::initializer_list<std::string_view> set, std::string_view key) {
        for (std::string_view entry : set) {
            if (entry == key)
                return true;
        }
        return false;
    };
    for (const auto& member : *object) {
        if (!contains(allowed, member.first))
            throw WireFailure::invalid();
    }
    for (std::string_view key : required) {
        if (object->find(key) == object->end())
            throw WireFailure::invalid();
    }
    return *object;
}

// Accepts 1 to max bytes with no control byte, so a max of zero or below refuses every string.
const std::string& WireJSON::boundedString(std::int64_t max) const {
    const std::string* value = text();
    if (!value || value->empty() || static_cast<std::int64_t>(value->size()) > max) {
        throw WireFailure::invalid();
    }
    // In UTF-8 every scalar below U+0020 is a single byte below 0x20.
    for (unsigned char byte : *value) {
        if (byte < 0x20)
            throw WireFailure::invalid();
    }
    return *value;
}

WireJSON WireJSON::fromGeneric(const nlohmann::json& value) {
    if (value.is_null())
        return WireJSON(nullptr);
    if (value.is_boolean())
        return WireJSON(value.get<bool>());
    if (value.is_string())
        return WireJSON(value.get<std::string>());
    // A non-finite number does not return here. It passes the array and object tests and is
    // refused at the end, as are kinds such as binary.
    if (value.is_number()) {
        double number = value.get<double>();
        if (std::isfinite(number))
            return WireJSON(number);
    }
    if (value.is_array()) {
        Array elements;
        elements.reserve(value.size());
        for (const auto& element : value)
            elements.push_back(fromGeneric(element));
        return WireJSON(std::move(elements));
    }
    if (value.is_object()) {
        Object members;
        // nlohmann object keys are already unique, so emplace never drops a member.
        for (const auto& [key, member] : value.items())
            members.emplace(key, fromGeneric(member));
        return WireJSON(std::move(members));
    }
    throw WireFailure::invalid();
}

// Compares the stored variants recursively, so numbers compare by double value and 1 equals 1.0.
bool operator==(const WireJSON& a, const WireJSON& b) noexcept {
    return a.value_ == b.value_;
}
