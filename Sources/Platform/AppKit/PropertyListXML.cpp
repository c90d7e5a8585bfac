// The XML form: a tokenizer of its own, one pass over the bytes with a stack of the open
// containers. Markup that property lists do not use (entity declarations, processing
// instructions inside a value, elements of other names) makes the list unreadable. The bytes are
// UTF-8, with or without a byte order mark, UTF-16 with one, or, as the declaration says,
// ISO-8859-1 or US-ASCII; the first two kinds are made UTF-8 before the tokenizer reads them.

#include <algorithm>
#include <cstdint>

#include "Platform/AppKit/PropertyList.h"
#include "Platform/AppKit/PropertyListBuilder.h"
#include "Platform/Common/Base64.h"
#include "Platform/Common/Hex.h"
#include "Platform/Common/LocaleFreeNumber.h"
#include "Platform/Common/ReferenceDate.h"
#include "Platform/Common/UTF8.h"

namespace appkit {
namespace {

using propertylist::Refusal;
using propertylist::Value;

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; a day past the end of
// its month counts on into the next.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// A date written as YYYY-MM-DDTHH:MM:SS, what follows the seconds (a zone letter, a fraction)
// being passed over, in seconds since 2001-01-01 00:00:00 UTC; none for any other text.
std::optional<double> parseDate(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    // A field of at most `digits` digits, then the separator that ends it.
    auto field = [&](std::size_t digits, char separator) -> std::optional<std::int64_t> {
        std::int64_t value = 0;
        std::size_t start = at;
        while (at < text.size() && at - start < digits && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at++] - '0');
        }
        if (at == start || (separator != '\0' && (at == text.size() || text[at++] != separator))) {
            return std::nullopt;
        }
        return value;
    };
    auto year = field(6, '-');
    auto month = year ? field(2, '-') : std::nullopt;
    auto day = month ? field(2, 'T') : std::nullopt;
    auto hour = day ? field(2, ':') : std::nullopt;
    auto minute = hour ? field(2, ':') : std::nullopt;
    auto second = minute ? field(2, '\0') : std::nullopt;
    if (!second || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 ||
        *minute > 59 || *second > 61) {
        return std::nullopt;
    }
    std::int64_t days = daysFromCivil(*year, *month, *day);
    return static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second) -
           platform::referenceEpoch;
}

// The value of a digit of `base` (10 or 16), or -1.
int digitValue(char c, int base) {
    int digit = platform::hexValue(static_cast<unsigned char>(c));
    return digit < base ? digit : -1;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a | 0x20 : a) == b; });
}

// Optional blanks, an optional sign, then decimal digits (leading zeros too) or "0x" and
// hexadecimal digits, and nothing else. Stored as 64 bits: a negative integer or one beyond
// 2^63 - 1 wraps around, and one beyond 2^64 - 1 is all ones.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        ++at;
    }
    int base = 10;
    if (text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X") {
        base = 16;
        at += 2;
    }
    if (at == text.size()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; at < text.size(); ++at) {
        int digit = digitValue(text[at], base);
        if (digit < 0) {
            return std::nullopt;
        }
        const auto step = static_cast<std::uint64_t>(base);
        const auto add = static_cast<std::uint64_t>(digit);
        overflow = overflow || value > (UINT64_MAX - add) / step;
        value = value * step + add;
    }
    if (overflow) {
        return -1;
    }
    return static_cast<std::int64_t>(negative ? 0 - value : value);
}

// Optional blanks, then wholly a decimal number (an optional sign, digits with an optional
// fraction, an optional exponent) or "nan", "inf" or "infinity" with an optional sign.
std::optional<double> parseReal(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    const std::string number(text.substr(at));
    std::size_t index = number.starts_with('-') || number.starts_with('+') ? 1 : 0;
    const std::string_view magnitude = std::string_view(number).substr(index);
    if (!equalsIgnoringCase(magnitude, "nan") && !equalsIgnoringCase(magnitude, "inf") &&
        !equalsIgnoringCase(magnitude, "infinity")) {
        auto digits = [&] {
            std::size_t start = index;
            while (index < number.size() && number[index] >= '0' && number[index] <= '9') {
                ++index;
            }
            return index - start;
        };
        std::size_t mantissa = digits();
        if (index < number.size() && number[index] == '.') {
            ++index;
            mantissa += digits();
        }
        if (mantissa == 0) {
            return std::nullopt;
        }
        if (index < number.size() && (number[index] == 'e' || number[index] == 'E')) {
            ++index;
            if (index < number.size() && (number[index] == '-' || number[index] == '+')) {
                ++index;
            }
            if (digits() == 0) {
                return std::nullopt;
            }
        }
        if (index != number.size()) {
            return std::nullopt;
        }
    }
    // The user's locale must not change what a decimal point is.
    return platform::localeFreeNumber(number).value_or(0);
}

class XMLReader {
public:
    // `ascii`: the list is declared US-ASCII, so a byte beyond it in a text is no text.
    XMLReader(std::string_view text, const std::vector<std::string>& keys, bool ascii)
        : text_(text), ascii_(ascii), builder_(keys) {}

    PropertyList::Outcome read();

private:
    struct Tag {
        std::string_view name;
        bool empty; // written as <name/>
    };
    // A text of a string or key element, and whether a character reference in it named no
    // Unicode scalar value.
    struct Text {
        std::string bytes;
        bool valid = true;
    };

    bool at(std::string_view markup) const { return text_.substr(at_).starts_with(markup); }
    bool skipPast(std::string_view end);
    bool skipQuoted();
    bool skipDoctype();
    bool skipMarkup(bool prolog);
    std::optional<Tag> startTag();
    bool endTag(std::string_view name);
    std::optional<Text> text(std::string_view name);
    std::optional<std::string_view> rawText(const Tag& tag);
    bool reference(Text& text);
    bool element(const Tag& tag);
    void append(Text& text, std::string_view bytes) const;
    bool refuse(Refusal refusal);
    bool readList();

    std::string_view text_;
    bool ascii_;
    std::size_t at_ = 0;
    propertylist::ValueBuilder builder_;
    std::vector<std::string_view> open_; // names of the open containers
    // What refuses the list unless the builder or a rule of its own does: markup.
    Refusal refusal_ = Refusal::markup;
};

bool XMLReader::refuse(Refusal refusal) {
    refusal_ = refusal;
    return false;
}

bool XMLReader::skipPast(std::string_view end) {
    std::size_t found = text_.find(end, at_);
    if (found == std::string_view::npos) {
        return false;
    }
    at_ = found + end.size();
    return true;
}

// A quoted literal, at its opening quote.
bool XMLReader::skipQuoted() {
    char quote = text_[at_++];
    return skipPast(std::string_view(&quote, 1));
}

// The document type, with its internal subset, whose declarations are read past unused.
bool XMLReader::skipDoctype() {
    at_ += 9; // <!DOCTYPE
    bool subset = false;
    while (at_ < text_.size()) {
        char c = text_[at_];
        if (c == '"' || c == '\'') {
            if (!skipQuoted()) {
                return false;
            }
        } else if (subset && at("<!--")) {
            if (!skipPast("-->")) {
                return false;
            }
        } else if (subset && at("<?")) {
            if (!skipPast("?>")) {
                return false;
            }
        } else if (!subset && c == '[') {
            subset = true;
            ++at_;
        } else if (subset && c == ']') {
            subset = false;
            ++at_;
        } else if (!subset && c == '>') {
            ++at_;
            return true;
        } else {
            ++at_;
        }
    }
    return false;
}

// White space, comments and processing instructions; in the prolog also the document type.
bool XMLReader::skipMarkup(bool prolog) {
    for (;;) {
        while (at_ < text_.size() && isSpace(text_[at_])) {
            ++at_;
        }
        bool skipped = true;
        if (at("<?")) {
            skipped = skipPast("?>");
        } else if (at("<!--")) {
            skipped = skipPast("-->");
        } else if (prolog && at("<!DOCTYPE")) {
            skipped = skipDoctype();
        } else {
            return true;
        }
        if (!skipped) {
            return false;
        }
    }
}

// A start tag at '<': its name, its attributes passed over.
std::optional<XMLReader::Tag> XMLReader::startTag() {
    std::size_t start = ++at_;
    while (at_ < text_.size() && isNameCharacter(text_[at_])) {
        ++at_;
    }
    Tag tag{text_.substr(start, at_ - start), false};
    if (tag.name.empty()) {
        return std::nullopt;
    }
    while (at_ < text_.size()) {
        char c = text_[at_];
        if (c == '>') {
            ++at_;
            return tag;
        }
        if (c == '/') {
            if (!at("/>")) {
                return std::nullopt;
            }
            at_ += 2;
            tag.empty = true;
            return tag;
        }
        if (c == '"' || c == '\'') {
            if (!skipQuoted()) {
                return std::nullopt;
            }
        } else if (c == '<') {
            return std::nullopt;
        } else {
            ++at_;
        }
    }
    return std::nullopt;
}

// The end tag of `name`, at "</".
bool XMLReader::endTag(std::string_view name) {
    at_ += 2;
    if (!text_.substr(at_).starts_with(name)) {
        return false;
    }
    at_ += name.size();
    while (at_ < text_.size() && isSpace(text_[at_])) {
        ++at_;
    }
    return at_ < text_.size() && text_[at_++] == '>';
}

// A character reference or one of the five named entities, at '&'.
bool XMLReader::reference(Text& text) {
    // No reference of a property list is longer than "&#x10FFFF;" with a few leading zeros.
    std::size_t end = text_.substr(at_, 16).find(';');
    if (end == std::string_view::npos) {
        return false;
    }
    end += at_;
    std::string_view name = text_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    static constexpr std::pair<std::string_view, char> named[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, character] : named) {
        if (name == entity) {
            text.bytes += character;
            return true;
        }
    }
    if (name.size() < 2 || name[0] != '#') {
        return false;
    }
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) {
        return false;
    }
    std::uint32_t code = 0;
    for (char c : digits) {
        int digit = digitValue(c, hex ? 16 : 10);
        if (digit < 0) {
            return false;
        }
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        if (code > 0x10FFFF) {
            return false;
        }
    }
    if (code == 0) {
        return false;
    }
    if (code >= 0xD800 && code <= 0xDFFF) {
        text.valid = false; // a surrogate on its own is no text
        return true;
    }
    platform::appendUTF8(text.bytes, code);
    return true;
}

// Bytes of the list as they stand, into a text.
void XMLReader::append(Text& text, std::string_view bytes) const {
    if (ascii_ && std::any_of(bytes.begin(), bytes.end(),
                              [](char c) { return static_cast<std::uint8_t>(c) >= 0x80; })) {
        text.valid = false;
    }
    text.bytes.append(bytes);
}

// The content of a string or key element up to its end tag: characters, references, CDATA
// sections and comments.
std::optional<XMLReader::Text> XMLReader::text(std::string_view name) {
    Text result;
    while (at_ < text_.size()) {
        // A plain search: find_first_of looks each byte up in the set of two.
        auto found = std::find_if(text_.begin() + at_, text_.end(),
                                  [](char c) { return c == '<' || c == '&'; });
        if (found == text_.end()) {
            return std::nullopt;
        }
        std::size_t next = found - text_.begin();
        append(result, text_.substr(at_, next - at_));
        at_ = next;
        bool read = true;
        if (text_[at_] == '&') {
            read = reference(result);
        } else if (at("<![CDATA[")) {
            std::size_t end = text_.find("]]>", at_ + 9);
            read = end != std::string_view::npos;
            if (read) {
                append(result, text_.substr(at_ + 9, end - at_ - 9));
                at_ = end + 3;
            }
        } else if (at("<!--")) {
            read = skipPast("-->");
        } else if (at("</")) {
            return endTag(name) ? std::optional<Text>(std::move(result)) : std::nullopt;
        } else {
            return std::nullopt; // an element or instruction inside a text
        }
        if (!read) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The bytes of a number, date, data or boolean element up to its end tag, as they stand.
std::optional<std::string_view> XMLReader::rawText(const Tag& tag) {
    if (tag.empty) {
        return std::string_view();
    }
    std::size_t end = text_.find('<', at_);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view raw = text_.substr(at_, end - at_);
    at_ = end;
    if (!at("</") || !endTag(tag.name)) {
        return std::nullopt;
    }
    return raw;
}

// One element inside the top dictionary, its start tag read.
bool XMLReader::element(const Tag& tag) {
    if (tag.name == "dict" || tag.name == "array") {
        if (!(tag.name == "dict" ? builder_.beginDictionary() : builder_.beginArray())) {
            return false;
        }
        if (tag.empty) {
            return builder_.end();
        }
        open_.push_back(tag.name);
        return true;
    }
    if (tag.name == "key" || tag.name == "string") {
        auto content = tag.empty ? std::optional<Text>(Text{}) : text(tag.name);
        if (!content) {
            return false;
        }
        if (tag.name == "key" && builder_.inDictionary()) {
            return content->valid ? builder_.key(std::move(content->bytes))
                                  : refuse(Refusal::keyNotText);
        }
        // A key inside a list is one more text of it.
        std::size_t size = content->bytes.size();
        return builder_.add(propertylist::textValue(std::move(content->bytes), content->valid),
                            size);
    }
    auto raw = rawText(tag);
    if (!raw) {
        return false;
    }
    if (tag.name == "integer") {
        auto integer = parseInteger(*raw);
        return integer ? builder_.add(Value(*integer)) : refuse(Refusal::number);
    }
    if (tag.name == "real") {
        auto real = parseReal(*raw);
        return real ? builder_.add(Value(*real)) : refuse(Refusal::number);
    }
    if (tag.name == "true" || tag.name == "false") {
        return builder_.add(Value(tag.name == "true"));
    }
    if (tag.name == "date") {
        auto date = parseDate(*raw);
        return date ? builder_.add(Value(Value::Date{*date})) : refuse(Refusal::date);
    }
    if (tag.name == "data") {
        Value::Data data = platform::base64DecodeSkipping(*raw);
        std::size_t size = data.size();
        return builder_.add(Value(std::move(data)), size);
    }
    return false;
}

bool XMLReader::readList() {
    if (!skipMarkup(true)) {
        return false;
    }
    if (!at("<") || at("</")) {
        return refuse(Refusal::notAList);
    }
    auto tag = startTag();
    if (tag && tag->name == "plist" && !tag->empty) {
        if (!skipMarkup(false)) {
            return false;
        }
        if (!at("<") || at("</")) {
            return refuse(Refusal::notAList);
        }
        tag = startTag();
    }
    if (!tag) {
        return false;
    }
    // What follows the top dictionary is not read.
    if (tag->name != "dict") {
        return refuse(Refusal::notAList);
    }
    if (!element(*tag)) {
        return false;
    }
    while (!open_.empty()) {
        if (!skipMarkup(false) || !at("<")) {
            return false; // the end, or a text between elements
        }
        if (at("</")) {
            if (!endTag(open_.back()) || !builder_.end()) {
                return false;
            }
            open_.pop_back();
            continue;
        }
        tag = startTag();
        if (!tag || !element(*tag)) {
            return false;
        }
    }
    return true;
}

PropertyList::Outcome XMLReader::read() {
    if (readList()) {
        return {builder_.take(), Refusal::none};
    }
    Refusal refusal = builder_.refusal() != Refusal::none ? builder_.refusal() : refusal_;
    return {std::nullopt, refusal};
}

// The UTF-8 form of UTF-16 units in the given byte order; none for an odd count of bytes. A
// surrogate that is not half of a pair takes its three-byte form, which is no UTF-8, so that a
// text holding it is no text, as in a list written in UTF-8.
std::optional<std::string> fromUTF16(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) {
        return std::nullopt;
    }
    auto unit = [&](std::size_t index) -> char32_t {
        auto first = static_cast<std::uint8_t>(bytes[index]);
        auto second = static_cast<std::uint8_t>(bytes[index + 1]);
        return bigEndian ? char32_t(first) << 8 | second : char32_t(second) << 8 | first;
    };
    std::string out;
    out.reserve(bytes.size() / 2 * 3);
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
        char32_t code = unit(at);
        if (code >= 0xD800 && code <= 0xDBFF && at + 2 < bytes.size()) {
            char32_t low = unit(at + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                platform::appendUTF8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
                at += 2;
                continue;
            }
        }
        platform::appendUTF8(out, code);
    }
    return out;
}

// Each byte is its code point: below 0x80 one byte of UTF-8, else two.
std::string fromLatin1(std::string_view bytes) {
    std::string out(bytes.size() * 2, '\0');
    std::size_t length = 0;
    for (char c : bytes) {
        auto code = static_cast<std::uint8_t>(c);
        if (code < 0x80) {
            out[length++] = c;
        } else {
            out[length++] = static_cast<char>(0xC0 | code >> 6);
            out[length++] = static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    out.resize(length);
    return out;
}

// The encoding named by the XML declaration at the start of `text`: empty when there is no
// declaration or it names none, none when the declaration is malformed (a pseudo-attribute not
// written as name = quoted value, or an empty encoding).
std::optional<std::string_view> declaredEncoding(std::string_view text) {
    if (!text.starts_with("<?xml") || text.size() < 6 || !isSpace(text[5])) {
        return std::string_view();
    }
    std::size_t end = text.find("?>");
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    // Its pseudo-attributes one by one, name = "value" or 'value', so that only the one named
    // encoding names it, not the word inside another's value.
    std::string_view declaration = text.substr(5, end - 5);
    std::string_view encoding;
    std::size_t at = 0;
    auto blanks = [&] {
        while (at < declaration.size() && isSpace(declaration[at])) {
            ++at;
        }
    };
    for (blanks(); at < declaration.size(); blanks()) {
        std::size_t start = at;
        while (at < declaration.size() && !isSpace(declaration[at]) && declaration[at] != '=') {
            ++at;
        }
        std::string_view name = declaration.substr(start, at - start);
        blanks();
        if (name.empty() || at == declaration.size() || declaration[at++] != '=') {
            return std::nullopt;
        }
        blanks();
        if (at == declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) {
            return std::nullopt;
        }
        std::size_t close = declaration.find(declaration[at], at + 1);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view value = declaration.substr(at + 1, close - at - 1);
        at = close + 1;
        if (name == "encoding") {
            if (value.empty()) {
                return std::nullopt;
            }
            encoding = value;
        }
    }
    return encoding;
}

} // namespace

PropertyList::Outcome PropertyList::readXML(std::string_view bytes,
                                            const std::vector<std::string>& keys) {
    const Outcome unreadable{std::nullopt, Refusal::encoding};
    // A byte order mark settles the form; a declaration may then name only a Unicode one.
    std::optional<std::string> decoded;
    bool marked = true;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
        decoded = fromUTF16(bytes.substr(2), bytes[0] == '\xFE');
        if (!decoded) {
            return unreadable;
        }
        bytes = *decoded;
    } else {
        marked = false;
    }
    auto encoding = declaredEncoding(bytes);
    if (!encoding) {
        return unreadable;
    }
    bool ascii = false;
    if (encoding->empty() || equalsIgnoringCase(*encoding, "utf-8")) {
        // The form the mark shows, else UTF-8.
    } else if (marked) {
        if (!equalsIgnoringCase(*encoding, "utf-16")) {
            return unreadable;
        }
    } else if (equalsIgnoringCase(*encoding, "iso-8859-1")) {
        decoded = fromLatin1(bytes);
        bytes = *decoded;
    } else if (equalsIgnoringCase(*encoding, "us-ascii")) {
        ascii = true;
    } else {
        return unreadable;
    }
    return XMLReader(bytes, keys, ascii).read();
}

} // namespace appkit
