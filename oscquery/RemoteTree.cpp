/*
 * Turns the text a server sends (JSON nodes, host descriptions, notices) and query URLs into plain
 * structures, and a node's value back into an OSC message. JSON passes through ParseJson, which
 * bounds the nesting before the library parses, then through converters that check an attribute's
 * type before reading it. Failure comes back as a ClientError that tests true, or as a valid flag
 * left false. Writing a value takes two passes over the type tags: FitsAll compares them with the
 * values, then AppendValues writes without checking again, so the order of the two matters. No
 * state is kept between calls.
 */
#include "oscquery/RemoteTree.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "osc/OscException.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscTypeTags.h"

namespace oscquery {

namespace {

using Json = nlohmann::json;

// The status stays 0: it has a meaning for kHttpStatus alone, which none of the parsing here
// raises.
ClientError Fail(ClientErrc code, std::string message) {
    return ClientError{code, 0, std::move(message)};
}

// The deepest nesting of arrays and objects, counted before parsing, so that a hostile
// answer never reaches the parser (or the conversions below, which recurse) too deep.
// Brackets inside strings do not count; a malformed text is the parser's to refuse.
bool WithinDepth(std::string_view text, int maxDepth) noexcept {
    // Brackets open at this point. With maxDepth 2, "[[1],[2]]" peaks at 2 and passes, while "[[["
    // is refused at its third bracket.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            // A stray closing bracket can take the count below zero. The parser refuses such a
            // text at that bracket or earlier, so it does not get to the nesting that follows.
            --depth;
        }
    }
    return true;
}

// The depth scan has to come first, because the recursive converters rely on the bound it sets.
// json is assigned only when the scan passes, and callers may read it only when the returned error
// tests false.
ClientError ParseJson(std::string_view text, const TreeLimits& limits, Json& json) {
    if (!WithinDepth(text, limits.maxJsonDepth)) {
        return Fail(ClientErrc::kTooDeep,
                    "JSON nested deeper than " + std::to_string(limits.maxJsonDepth) + " levels");
    }
    // The last argument turns exceptions off: malformed text, an empty one included, gives a
    // discarded value, which is tested next.
    json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) {
        return Fail(ClientErrc::kMalformed, "malformed JSON");
    }
    return {};
}

// A path or name as it goes into a message: quoted, and cut short when long.
std::string Quoted(std::string_view text) {
    // Counted in bytes, not characters: a path of 200 bytes shows its first 80 and then "...".
    constexpr std::size_t kShown = 80;
    return "'" + std::string(text.substr(0, kShown)) + (text.size() > kShown ? "...'" : "'");
}

// wanted finishes the sentence "is not ...", so it brings its own article, as in "a string".
ClientError WrongType(std::string_view path, std::string_view attribute, const char* wanted) {
    return Fail(ClientErrc::kWrongType,
                "node " + Quoted(path) + ": " + std::string(attribute) + " is not " + wanted);
}

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test for a negative result
// before shifting it into a number.
int HexDigit(char c) noexcept {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// Tags come without the leading comma, and an empty string passes: it describes a node without
// arguments. The nesting limit also bounds the recursion of FitsAll and AppendValues for a TYPE
// that was parsed here.
bool IsOscTypeTags(std::string_view tags) {
    int open = 0;
    for (const char tag : tags) {
        if (tag == '[') {
            if (++open > osc::kMaxArrayDepth) {
                return false;
            }
        } else if (tag == ']') {
            // Tested at each ']' and not just at the end, so that "][" is refused although its
            // brackets are equal in number.
            if (open-- == 0) {
                return false;
            }
        } else if (std::string_view("ifsbhtdScrmTFNI").find(tag) == std::string_view::npos) {
            return false;
        }
    }
    return open == 0;
}

// An OSC address: begins with '/', holds no NUL (which would end it in a message).
bool IsAddress(std::string_view text) noexcept {
    return !text.empty() && text[0] == '/' && text.find('\0') == std::string_view::npos;
}

// A JSON scalar or array as a value; objects have no place in VALUE or RANGE.
bool ValueFrom(const Json& json, TreeValue& value) {
    // The recursion for arrays is as deep as the JSON, which ParseJson has bounded. On false,
    // value may be partly filled and callers drop it.
    switch (json.type()) {
        case Json::value_t::null:
            value.kind = TreeValue::Kind::kNull;
            return true;
        case Json::value_t::boolean:
            value.kind = TreeValue::Kind::kBool;
            value.boolean = json.get<bool>();
            return true;
        case Json::value_t::number_integer:
            value.kind = TreeValue::Kind::kInteger;
            value.integer = json.get<std::int64_t>();
            return true;
        // The library stores a non-negative integer as unsigned, so a plain 5 arrives here and
        // must become kInteger like a negative number does. Only numbers above the int64 maximum
        // stay unsigned: 9223372036854775807 gives kInteger, 9223372036854775808 gives kUnsigned.
        case Json::value_t::number_unsigned: {
            const auto number = json.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                value.kind = TreeValue::Kind::kInteger;
                value.integer = static_cast<std::int64_t>(number);
            } else {
                value.kind = TreeValue::Kind::kUnsigned;
                value.unsignedValue = number;
            }
            return true;
        }
        case Json::value_t::number_float:
            value.kind = TreeValue::Kind::kReal;
            value.real = json.get<double>();
            return true;
        case Json::value_t::string:
            value.kind = TreeValue::Kind::kString;
            value.text = json.get<std::string>();
            return true;
        case Json::value_t::array:
            value.kind = TreeValue::Kind::kArray;
            value.items.reserve(json.size());
            for (const Json& item : json) {
                TreeValue inner;
                if (!ValueFrom(item, inner)) {
                    return false;
                }
                value.items.push_back(std::move(inner));
            }
            return true;
        default:
            return false;
    }
}

// Handles both the outer RANGE array and its entries, so the caller passes the whole attribute and
// takes range.items from the result. A null entry leaves range as it was built, with no bounds and
// no values.
bool RangeFrom(const Json& json, TreeRange& range) {
    if (json.is_null()) {
        return true;
    }
    if (json.is_array()) {
        range.isArray = true;
        for (const Json& item : json) {
            TreeRange inner;
            if (!RangeFrom(item, inner)) {
                return false;
            }
            range.items.push_back(std::move(inner));
        }
        return true;
    }
    if (!json.is_object()) {
        return false;
    }
    // The second letter tells the two names apart: 'I' in MIN, 'A' in MAX. A bound sent as null is
    // stored as a kNull value, which differs from a bound that was left out.
    for (const char* bound : {"MIN", "MAX"}) {
        const auto found = json.find(bound);
        if (found != json.end()) {
            TreeValue value;
            if (!ValueFrom(*found, value) || value.kind == TreeValue::Kind::kArray) {
                return false;
            }
            (bound[1] == 'I' ? range.min : range.max) = std::move(value);
        }
    }
    const auto vals = json.find("VALS");
    if (vals != json.end()) {
        if (!vals->is_array()) {
            return false;
        }
        // Allowed values are scalars; an array among them refuses the range, as it does for MIN
        // and MAX.
        for (const Json& item : *vals) {
            TreeValue value;
            if (!ValueFrom(item, value) || value.kind == TreeValue::Kind::kArray) {
                return false;
            }
            range.vals.push_back(std::move(value));
        }
    }
    return true;
}

// Reads the attributes that are present and stops at the first one of the wrong type, leaving node
// partly filled. An attribute sent as null counts as present and is refused, since null is none of
// the accepted types. Children are read by recursion, and an error in one of them ends the whole
// read.
ClientError NodeFrom(const Json& json, const std::string& path, RemoteNode& node) {
    if (!json.is_object()) {
        return Fail(ClientErrc::kWrongType, "node " + Quoted(path) + " is not a JSON object");
    }
    // The path handed down is the fallback that FULL_PATH replaces. Errors go on using path, so a
    // message names the place in the tree that was being read.
    node.fullPath = path;
    if (const auto found = json.find("FULL_PATH"); found != json.end()) {
        if (!found->is_string() || !IsAddress(found->get_ref<const std::string&>())) {
            return WrongType(path, "FULL_PATH", "an OSC address");
        }
        node.fullPath = found->get<std::string>();
    }
    if (const auto found = json.find("TYPE"); found != json.end()) {
        if (!found->is_string() || !IsOscTypeTags(found->get_ref<const std::string&>())) {
            return WrongType(path, "TYPE", "a string of OSC type tags");
        }
        node.type = found->get<std::string>();
    }
    if (const auto found = json.find("ACCESS"); found != json.end()) {
        // A number above the int64 range turns negative in the conversion, so the first comparison
        // refuses it as well. A number with a fraction part, such as 1.0, is no integer and is
        // refused too.
        if (!found->is_number_integer() || found->get<std::int64_t>() < 0 ||
            found->get<std::int64_t>() > 3) {
            return WrongType(path, "ACCESS", "an integer from 0 to 3");
        }
        node.access = found->get<int>();
    }
    if (const auto found = json.find("VALUE"); found != json.end()) {
        TreeValue value;
        if (!found->is_array() || !ValueFrom(*found, value)) {
            return WrongType(path, "VALUE", "an array of values");
        }
        // ValueFrom wraps the outer array in one TreeValue; its items are the node's arguments, so
        // just these are kept. An empty array gives a value that is present with no entries.
        node.value = std::move(value.items);
    }
    if (const auto found = json.find("RANGE"); found != json.end()) {
        TreeRange range;
        if (!found->is_array() || !RangeFrom(*found, range)) {
            return WrongType(path, "RANGE", "an array of ranges");
        }
        node.range = std::move(range.items);
    }
    if (const auto found = json.find("DESCRIPTION"); found != json.end()) {
        if (!found->is_string()) {
            return WrongType(path, "DESCRIPTION", "a string");
        }
        node.description = found->get<std::string>();
    }
    if (const auto found = json.find("UNIT"); found != json.end()) {
        // One unit for the node, or one per argument.
        if (found->is_string()) {
            node.unit = found->get<std::string>();
        } else if (found->is_array()) {
            std::string units;
            for (const Json& unit : *found) {
                if (!unit.is_string()) {
                    return WrongType(path, "UNIT", "a string or an array of strings");
                }
                // ["Hz","dB"] becomes "Hz dB". The space depends on units being non-empty, so the
                // first entry gets none in front.
                units += (units.empty() ? "" : " ") + unit.get<std::string>();
            }
            node.unit = std::move(units);
        } else {
            return WrongType(path, "UNIT", "a string or an array of strings");
        }
    }
    if (const auto found = json.find("CONTENTS"); found != json.end()) {
        if (!found->is_object()) {
            return WrongType(path, "CONTENTS", "an object of nodes");
        }
        // Set before the children are read, so that an empty CONTENTS still marks the node as a
        // container.
        node.container = true;
        node.contents.reserve(found->size());
        for (const auto& [name, child] : found->items()) {
            // A name with a '/' would make a path that is not this child's.
            if (name.empty() || name.find('/') != std::string::npos ||
                name.find('\0') != std::string::npos) {
                return Fail(ClientErrc::kMalformed,
                            "node " + Quoted(path) + ": CONTENTS names a child " + Quoted(name));
            }
            // The root already ends in '/', so it adds nothing in front: below "/" the child "a"
            // gets "/a", and below "/a" the child "b" gets "/a/b".
            RemoteNode inner;
            inner.name = name;
            const ClientError error =
                NodeFrom(child, (path == "/" ? "" : path) + "/" + name, inner);
            if (error) {
                return error;
            }
            node.contents.push_back(std::move(inner));
        }
    }
    return {};
}

// The character of a 'c' value: one byte, written by servers as a code point of at most
// U+00FF in UTF-8.
std::optional<char> CharOf(const std::string& text) {
    // ASCII is one byte in UTF-8, and stands for itself. A single byte from 0x80 up is no complete
    // character and falls through to nullopt.
    if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) {
        return text[0];
    }
    // Code points U+0080 to U+00FF take two bytes, of which the first is 0xC2 or 0xC3. Any other
    // length sets lead to 0, which matches neither, so text[1] is read only when the text has two
    // bytes.
    const auto lead = static_cast<unsigned char>(text.size() == 2 ? text[0] : 0);
    if ((lead == 0xC2 || lead == 0xC3) && (static_cast<unsigned char>(text[1]) & 0xC0) == 0x80) {
        // The low two bits of the lead go on top of the six bits of the second byte: C3 A9 gives 3
        // << 6 | 0x29, which is 0xE9.
        return static_cast<char>((lead & 0x03) << 6 | (static_cast<unsigned char>(text[1]) & 0x3F));
    }
    return std::nullopt;
}

// Takes '#' and exactly eight hex digits in either case. The first pair ends up in the highest
// byte, so "#FF000080" gives 0xFF000080.
std::optional<std::uint32_t> ColourOf(const std::string& text) {
    if (text.size() != 9 || text[0] != '#') {
        return std::nullopt;
    }
    std::uint32_t rgba = 0;
    for (std::size_t i = 1; i < 9; ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        rgba = rgba << 4 | static_cast<std::uint32_t>(digit);
    }
    return rgba;
}

// Null counts as a number here because NumberOf reads it as NaN. The two must agree on the kinds
// they take.
bool IsNumber(const TreeValue& value) noexcept {
    return value.kind == TreeValue::Kind::kInteger || value.kind == TreeValue::Kind::kUnsigned ||
           value.kind == TreeValue::Kind::kReal || value.kind == TreeValue::Kind::kNull;
}

double NumberOf(const TreeValue& value) noexcept {
    switch (value.kind) {
        case TreeValue::Kind::kInteger:
            return static_cast<double>(value.integer);
        case TreeValue::Kind::kUnsigned:
            return static_cast<double>(value.unsignedValue);
        case TreeValue::Kind::kReal:
            return value.real;
        default:  // null: what servers write for a value that is not finite
            return std::numeric_limits<double>::quiet_NaN();
    }
}

// An OSC string ends at its first NUL, so a text with one inside would arrive cut short.
bool IsText(const TreeValue& value) noexcept {
    return value.kind == TreeValue::Kind::kString && value.text.find('\0') == std::string::npos;
}

// Whether one value fits its tag (not an array's).
bool Fits(char tag, const TreeValue& value) {
    switch (tag) {
        // JSON has one integer type, so the range decides: 2147483647 fits 'i', while 2147483648
        // needs 'h' or 't'.
        case 'i':
            return value.kind == TreeValue::Kind::kInteger &&
                   value.integer >= std::numeric_limits<std::int32_t>::min() &&
                   value.integer <= std::numeric_limits<std::int32_t>::max();
        case 'h':
            return value.kind == TreeValue::Kind::kInteger;
        // Time tags use the full unsigned 64 bits, which TreeValue splits over two kinds at the
        // int64 maximum; both halves are accepted.
        case 't':
            return (value.kind == TreeValue::Kind::kInteger && value.integer >= 0) ||
                   value.kind == TreeValue::Kind::kUnsigned;
        case 'f':
        case 'd':
            return IsNumber(value);
        case 's':
        case 'S':
            return IsText(value);
        case 'c':
            return value.kind == TreeValue::Kind::kString && CharOf(value.text).has_value();
        case 'r':
            return value.kind == TreeValue::Kind::kString && ColourOf(value.text).has_value();
        case 'T':
        case 'F':
            return value.kind == TreeValue::Kind::kBool;
        default:  // b m N I
            return value.kind == TreeValue::Kind::kNull;
    }
}

// The tags from pos up to the end of their array (or of the tags) against values; pos ends
// on the ']' or at the end. A description of the first misfit in problem.
bool FitsAll(std::string_view tags, std::size_t& pos, const std::vector<TreeValue>& values,
             std::string& problem) {
    // Counts the values used at this level. For the tags "i[ff]s" the outer call uses three
    // values, and the second is an array whose two entries are checked by an inner call.
    std::size_t index = 0;
    for (; pos < tags.size() && tags[pos] != ']'; ++pos) {
        const char tag = tags[pos];
        if (index == values.size()) {
            problem = "has fewer entries than TYPE";
            return false;
        }
        // index moves on before a message is built, so entries are numbered from 1. Inside an
        // array the number is the place in that array.
        const TreeValue& value = values[index++];
        if (tag == '[') {
            if (value.kind != TreeValue::Kind::kArray) {
                problem = "entry " + std::to_string(index) + " is not an array";
                return false;
            }
            // Steps past '[' so that the inner call starts at the array's first tag. It returns
            // with pos on the matching ']', and the loop's own increment then passes it.
            ++pos;
            if (!FitsAll(tags, pos, value.items, problem)) {
                return false;
            }
            continue;
        }
        if (!Fits(tag, value)) {
            problem = "entry " + std::to_string(index) + " does not fit its type '" +
                      std::string(1, tag) + "'";
            return false;
        }
    }
    if (index != values.size()) {
        problem = "has more entries than TYPE";
        return false;
    }
    return true;
}

// Needs values that CheckValue has accepted: it indexes values without a bound and dereferences
// CharOf and ColourOf without a test. It walks tags and pos in the same way as FitsAll, so a
// change to one walk must be made in the other.
void AppendValues(osc::OutboundPacketStream& stream, std::string_view tags, std::size_t& pos,
                  const std::vector<TreeValue>& values) {
    std::size_t index = 0;
    for (; pos < tags.size() && tags[pos] != ']'; ++pos) {
        const TreeValue& value = values[index++];
        switch (tags[pos]) {
            case '[':
                stream.BeginArray();
                ++pos;
                AppendValues(stream, tags, pos, value.items);
                stream.EndArray();
                break;
            case 'i':
                stream.AppendInt32(static_cast<std::int32_t>(value.integer));
                break;
            case 'h':
                stream.AppendInt64(value.integer);
                break;
            case 't':
                // Up to the int64 maximum the number is held in integer, above it in
                // unsignedValue; reading the wrong member would write 0.
                stream.AppendTimeTag(value.kind == TreeValue::Kind::kUnsigned
                                         ? value.unsignedValue
                                         : static_cast<std::uint64_t>(value.integer));
                break;
            case 'f':
                stream.AppendFloat(static_cast<float>(NumberOf(value)));
                break;
            case 'd':
                stream.AppendDouble(NumberOf(value));
                break;
            case 's':
                stream.AppendString(value.text.data(), value.text.size());
                break;
            case 'S':
                stream.AppendSymbol(value.text.data(), value.text.size());
                break;
            case 'c':
                stream.AppendChar(*CharOf(value.text));
                break;
            case 'r':
                stream.AppendRgbaColor(*ColourOf(value.text));
                break;
            // The value decides, not the tag: a node of TYPE "T" whose VALUE is [false] is written
            // as false.
            case 'T':
            case 'F':
                stream.AppendBool(value.boolean);
                break;
            case 'I':
                stream.AppendInfinitum();
                break;
            default:  // N, and b m, whose bytes the tree does not carry
                stream.AppendNil();
                break;
        }
    }
}

// Numbers above the int64 range convert to negative ones and fail the first comparison. 0 is
// accepted, and 80.0 is not, being a float.
std::optional<std::uint16_t> PortOf(const Json& json) {
    if (!json.is_number_integer() || json.get<std::int64_t>() < 0 ||
        json.get<std::int64_t>() > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(json.get<std::int64_t>());
}

}  // namespace

// The text is parsed before node is touched, so JSON that is too deep or malformed leaves the
// caller's node as it was.
ClientError ParseNodeJson(std::string_view body, std::string_view path, const TreeLimits& limits,
                          RemoteNode& node) {
    Json json;
    if (ClientError error = ParseJson(body, limits, json)) {
        error.message = "node " + Quoted(path) + ": " + error.message;
        return error;
    }
    // Clears what an earlier answer left, so that an attribute missing from this one reads as
    // absent. If NodeFrom then fails, node holds the part read so far, and the error must be
    // tested before using it.
    node = RemoteNode{};
    return NodeFrom(json, std::string(path), node);
}

ClientError ParseHostInfoJson(std::string_view body, const TreeLimits& limits,
                              RemoteHostInfo& info) {
    Json json;
    if (ClientError error = ParseJson(body, limits, json)) {
        error.message = "HOST_INFO: " + error.message;
        return error;
    }
    // Puts the HOST_INFO prefix on the message, as there is no node path to name here.
    const auto wrong = [](const char* attribute, const char* wanted) {
        return Fail(ClientErrc::kWrongType,
                    std::string("HOST_INFO: ") + attribute + " is not " + wanted);
    };
    if (!json.is_object()) {
        return Fail(ClientErrc::kWrongType, "HOST_INFO is not a JSON object");
    }
    // Reset once the JSON is known to be an object; a later error leaves the attributes read up to
    // then.
    info = RemoteHostInfo{};
    // A missing attribute is a success that leaves out at its default; false means present but not
    // a string.
    const auto text = [&](const char* attribute, std::string& out) {
        const auto found = json.find(attribute);
        if (found == json.end()) {
            return true;
        }
        if (!found->is_string()) {
            return false;
        }
        out = found->get<std::string>();
        return true;
    };
    if (!text("NAME", info.name)) {
        return wrong("NAME", "a string");
    }
    if (!text("OSC_IP", info.oscIp)) {
        return wrong("OSC_IP", "a string");
    }
    if (!text("WS_IP", info.wsIp)) {
        return wrong("WS_IP", "a string");
    }
    if (const auto found = json.find("EXTENSIONS"); found != json.end()) {
        if (!found->is_object()) {
            return wrong("EXTENSIONS", "an object of booleans");
        }
        for (const auto& [name, supported] : found->items()) {
            if (!supported.is_boolean()) {
                return wrong("EXTENSIONS", "an object of booleans");
            }
            info.extensions[name] = supported.get<bool>();
        }
    }
    // Pairs each name with the field it fills, so both ports share one check. An absent port keeps
    // 0.
    for (const auto& [attribute, port] :
         {std::pair<const char*, std::uint16_t*>{"OSC_PORT", &info.oscPort},
          {"WS_PORT", &info.wsPort}}) {
        const auto found = json.find(attribute);
        if (found != json.end()) {
            const auto value = PortOf(*found);
            if (!value) {
                return wrong(attribute, "a port number from 0 to 65535");
            }
            *port = *value;
        }
    }
    if (const auto found = json.find("OSC_TRANSPORT"); found != json.end()) {
        // The comparison is exact, so "udp" in lower case is refused.
        if (!found->is_string() || (*found != "UDP" && *found != "TCP")) {
            return wrong("OSC_TRANSPORT", "\"UDP\" or \"TCP\"");
        }
        info.oscTcp = *found == "TCP";
    }
    return {};
}

// Does the check that AppendValues depends on, and changes nothing in the node.
ClientError CheckValue(const RemoteNode& node) {
    if (!node.value) {
        return Fail(ClientErrc::kNoValue, "node " + Quoted(node.fullPath) + " has no VALUE");
    }
    // Without a TYPE the tags are empty, so just an empty VALUE fits: [1] is reported as having
    // more entries than TYPE.
    const std::string_view tags = node.type ? std::string_view(*node.type) : std::string_view();
    std::size_t pos = 0;
    std::string problem;
    if (!FitsAll(tags, pos, *node.value, problem)) {
        return Fail(ClientErrc::kWrongType, "node " + Quoted(node.fullPath) + ": VALUE " + problem +
                                                " (TYPE '" + std::string(tags) + "')");
    }
    return {};
}

ClientError WriteNodeValueMessage(const RemoteNode& node, char* buffer, std::size_t capacity,
                                  std::size_t& size) {
    // Must come before AppendValues, which dereferences the value and indexes its entries on the
    // strength of this check.
    if (ClientError error = CheckValue(node)) {
        return error;
    }
    osc::OutboundPacketStream stream(buffer, capacity);
    // The needed size is not computed beforehand; the stream throws when the buffer runs out, and
    // that becomes kTooLarge. By then buffer may hold the start of a message, while size is set on
    // success alone.
    try {
        stream.BeginMessage(node.fullPath.c_str());
        std::size_t pos = 0;
        AppendValues(stream, node.type ? std::string_view(*node.type) : std::string_view(), pos,
                     *node.value);
        stream.EndMessage();
    } catch (const osc::OutOfBufferMemoryException&) {
        return Fail(ClientErrc::kTooLarge, "node " + Quoted(node.fullPath) +
                                               ": the value does not fit " +
                                               std::to_string(capacity) + " bytes");
    }
    size = stream.PacketSize();
    return {};
}

// Has no error to return: each early return hands back the notice with valid still false, so a
// caller can skip a frame it does not understand.
ServerNotice ParseServerNotice(std::string_view text, const TreeLimits& limits) {
    ServerNotice notice;
    Json json;
    if (ParseJson(text, limits, json) || !json.is_object()) {
        return notice;
    }
    const auto command = json.find("COMMAND");
    const auto data = json.find("DATA");
    if (command == json.end() || !command->is_string() || data == json.end()) {
        return notice;
    }
    // Stored before the shape of DATA is known, so a notice that is not valid can still carry a
    // command. Callers have to go by valid.
    notice.command = command->get<std::string>();
    if (notice.command == "PATH_RENAMED") {
        if (!data->is_object()) {
            return notice;
        }
        const auto old = data->find("OLD");
        const auto renamed = data->find("NEW");
        // Both paths must be present and be strings before either is copied, so a half-formed
        // rename leaves path and newPath empty.
        if (old == data->end() || renamed == data->end() || !old->is_string() ||
            !renamed->is_string()) {
            return notice;
        }
        notice.path = old->get<std::string>();
        notice.newPath = renamed->get<std::string>();
    } else {
        if (!data->is_string()) {
            return notice;
        }
        notice.path = data->get<std::string>();
    }
    notice.valid = true;
    return notice;
}

QueryUrl ParseQueryUrl(std::string_view url) {
    QueryUrl result;
    constexpr std::string_view kScheme = "http://";
    if (url.substr(0, kScheme.size()) != kScheme) {
        return result;
    }
    // Runs over the raw URL before decoding, so an escaped "%3F" or "%23" can still put '?' or '#'
    // into the path.
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F ||
            c == '?' || c == '#') {
            return result;
        }
    }
    std::string_view rest = url.substr(kScheme.size());
    // Without a slash this is npos: the authority is then the whole rest, and the path becomes
    // "/".
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path =
        slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    std::string_view portText;
    // An IPv6 address has colons of its own, so its brackets have to be found before a port is
    // looked for. close == 1 is the empty "[]".
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) {
            return result;
        }
        result.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return result;
            }
            portText = after.substr(1);
            // A colon with nothing after it is refused here. Further down, an empty portText can
            // therefore only mean that no port was given, and the default of 80 stays.
            if (portText.empty()) {
                return result;
            }
        }
    } else {
        const std::size_t colon = authority.find(':');
        result.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) {
                return result;
            }
        }
        // Refuses a user name before the host, as in "user@host". In "user:word@host" the first
        // colon makes "word@host" the port, which fails the digit test.
        if (result.host.find('@') != std::string::npos) {
            return result;
        }
    }
    if (result.host.empty()) {
        return result;
    }
    if (!portText.empty()) {
        unsigned port = 0;
        for (const char c : portText) {
            // The bound is tested after each digit, so port is at most 65535 before the next
            // multiplication and cannot overflow.
            if (c < '0' || c > '9' || (port = port * 10 + static_cast<unsigned>(c - '0')) > 65535) {
                return result;
            }
        }
        // The length test catches padding with zeros, which the value does not show: "00080"
        // passes as 80, "000080" does not.
        if (port == 0 || portText.size() > 5) {
            return result;
        }
        result.port = static_cast<std::uint16_t>(port);
    }
    // Drops the default "/", since the raw path brings its own leading slash.
    result.path.clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            result.path.push_back(path[i]);
            continue;
        }
        // Both digits must lie inside the path: for "%4" at the end high becomes -1, and low then
        // follows without reading path[i + 2].
        const int high = i + 2 < path.size() ? HexDigit(path[i + 1]) : -1;
        const int low = high < 0 ? -1 : HexDigit(path[i + 2]);
        // "%00" is refused because a NUL would end the OSC address early.
        if (low < 0 || (high == 0 && low == 0)) {
            return result;
        }
        result.path.push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    // Done after decoding, so a final "%2F" is removed like a plain slash. The size test keeps the
    // root "/".
    while (result.path.size() > 1 && result.path.back() == '/') {
        result.path.pop_back();
    }
    result.valid = true;
    return result;
}

// '%', '?' and '#' are not in the plain set, so a path that holds them cannot be taken for an
// escape, a query or a fragment. Text beyond ASCII is encoded byte by byte: "/a b" gives "/a%20b",
// and the bytes C3 A9 give "%C3%A9".
std::string EncodePath(std::string_view path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : path) {
        // char may be signed; without the cast a byte from 0x80 up could be negative and index
        // outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') ||
                           std::string_view("/-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
        if (plain) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0xF]);
        }
    }
    return encoded;
}

// Returns string literals, which the caller must not free. The switch has no default, so that a
// compiler can warn when a new code lacks its text.
const char* ClientErrcText(ClientErrc code) noexcept {
    switch (code) {
        case ClientErrc::kNone:
            return "no error";
        case ClientErrc::kResolve:
            return "host not found";
        case ClientErrc::kRefused:
            return "connection refused";
        case ClientErrc::kNetwork:
            return "network error";
        case ClientErrc::kTimeout:
            return "timed out";
        case ClientErrc::kHttpStatus:
            return "HTTP error status";
        case ClientErrc::kTooLarge:
            return "answer too large";
        case ClientErrc::kMalformed:
            return "malformed answer";
        case ClientErrc::kTooDeep:
            return "answer nested too deep";
        case ClientErrc::kWrongType:
            return "wrong type";
        case ClientErrc::kNoValue:
            return "no value";
        case ClientErrc::kClosed:
            return "closed";
    }
    // Reached for a number cast to ClientErrc that matches none of its codes.
    return "unknown error";
}

}  // namespace oscquery
