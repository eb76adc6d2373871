/*
 * Turns a dispatcher's methods into the JSON of an OSCQuery server and reads the request targets
 * and command frames that clients send. ParseQueryTarget yields the path and attribute that
 * DescribePath takes; DescribePath then builds a fresh tree from the dispatcher, finds the node
 * and writes it with everything below it. A node's VALUE comes from having the method's getter
 * write an OSC message, which is then read back argument by argument. No state is kept between
 * calls, so each answer costs a full walk of the methods.
 */
#include "oscquery/AddressSpace.h"

#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "osc/OscArgumentCursor.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"

namespace oscquery {

namespace {

using Json = nlohmann::json;

// Text that is not UTF-8 (an OSC string may hold any bytes) is written with U+FFFD in
// place of each bad sequence instead of failing the whole reply.
std::string Dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The value of one hex digit in either case, or -1 for any other character. ParseQueryTarget
// relies on the failure being negative, since 0 is a digit's value.
int HexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The attributes a node may have; ATTRIBUTE queries for any other are refused.
const char* const kAttributes[] = {"FULL_PATH", "CONTENTS", "TYPE",        "ACCESS",
                                   "VALUE",     "RANGE",    "DESCRIPTION", "UNIT"};

// The match is exact and case-sensitive. HOST_INFO is not in the list, so DescribePath answers 400
// for it at an existing path; a caller has to handle that query first.
bool KnownAttribute(std::string_view name) noexcept {
    for (const char* known : kAttributes) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

// A character argument as text: its byte taken as a Latin-1 code point, in UTF-8.
std::string CharText(char c) {
    // Made unsigned first: where char is signed, bytes from 0x80 up would compare as negative and
    // pass for ASCII.
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x80) {
        return std::string(1, c);
    }
    // Two UTF-8 bytes hold the top two and the low six bits: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 |
    // 0x29 = 0xA9.
    return {static_cast<char>(0xC0 | code >> 6), static_cast<char>(0x80 | (code & 0x3F))};
}

// JSON has no NaN or infinity, so these become null.
Json Number(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// The arguments from the cursor up to the end of its array (or message), each as the
// address-space description shows it; arrays nest.
Json ArgumentsJson(osc::ArgumentCursor cursor) {
    Json values = Json::array();
    // The ']' test ends a nested call at its own array's end; at the top level AtEnd stops the
    // loop.
    while (!cursor.AtEnd() && cursor.TypeTag() != ']') {
        switch (cursor.TypeTag()) {
            case 'i':
                values.push_back(cursor.GetInt32());
                break;
            case 'h':
                // Written exactly; a reader that keeps numbers as doubles rounds beyond 2^53.
                values.push_back(cursor.GetInt64());
                break;
            case 't':
                values.push_back(cursor.GetTimeTag());
                break;
            case 'f':
                // The float is widened to double, so 0.1f is written as 0.10000000149011612.
                values.push_back(Number(cursor.GetFloat()));
                break;
            case 'd':
                values.push_back(Number(cursor.GetDouble()));
                break;
            case 's':
                values.push_back(std::string(cursor.GetString()));
                break;
            case 'S':
                values.push_back(std::string(cursor.GetSymbol()));
                break;
            case 'c':
                values.push_back(CharText(cursor.GetChar()));
                break;
            case 'r': {
                char text[10];
                static const char kHex[] = "0123456789ABCDEF";
                const std::uint32_t rgba = cursor.GetRgbaColor();
                text[0] = '#';
                for (int i = 0; i < 8; ++i) {
                    // The highest four bits come first: i = 0 shifts by 28 and i = 7 by 0, so
                    // 0x11223344 becomes #11223344.
                    text[1 + i] = kHex[(rgba >> (28 - 4 * i)) & 0xF];
                }
                text[9] = '\0';
                values.push_back(text);
                break;
            }
            case 'T':
            case 'F':
                values.push_back(cursor.GetBool());
                break;
            case '[': {
                // The nested call works on a copy set just past the '[', so this cursor still
                // stands on the bracket and Skip can take it over the whole array. The continue
                // then avoids the Advance below, which would lose the argument after the array.
                // Tags i[ff]s give three values, the second an array of two.
                osc::ArgumentCursor inside = cursor;
                inside.Advance();
                values.push_back(ArgumentsJson(inside));
                cursor.Skip();
                continue;
            }
            default:  // b m N I
                values.push_back(nullptr);
                break;
        }
        cursor.Advance();
    }
    return values;
}

// Integers stay integers instead of passing through double, which would round large ones. What is
// neither integer nor double has to be a string, or std::get throws.
Json RangeValueJson(const osc::RangeValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return *integer;
    }
    if (const auto* number = std::get_if<double>(&value)) {
        return Number(*number);
    }
    return std::get<std::string>(value);
}

// The arguments a filter names, brackets left out.
std::size_t ArgumentCount(std::string_view typeTags) noexcept {
    std::size_t count = 0;
    for (const char tag : typeTags) {
        count += tag != '[' && tag != ']';
    }
    return count;
}

// One entry for each argument, matched by position, or nothing when no range says anything, in
// which case the node has no RANGE at all.
std::optional<Json> RangeJson(const osc::MethodInfo& info, std::string_view typeTags) {
    bool any = false;
    for (const osc::ValueRange& range : info.ranges) {
        any = any || !range.Empty();
    }
    if (!any) {
        return std::nullopt;
    }
    Json ranges = Json::array();
    // The longer of the two counts wins: tags ff with one range give two entries, the second an
    // empty object, and ranges beyond the tags are still listed. For a method that takes any tags
    // the caller passes none, so the ranges alone decide.
    const std::size_t count = std::max(ArgumentCount(typeTags), info.ranges.size());
    for (std::size_t i = 0; i < count; ++i) {
        Json entry = Json::object();
        if (i < info.ranges.size()) {
            const osc::ValueRange& range = info.ranges[i];
            if (range.min) {
                entry["MIN"] = RangeValueJson(*range.min);
            }
            if (range.max) {
                entry["MAX"] = RangeValueJson(*range.max);
            }
            if (!range.values.empty()) {
                Json allowed = Json::array();
                for (const osc::RangeValue& value : range.values) {
                    allowed.push_back(RangeValueJson(value));
                }
                entry["VALS"] = std::move(allowed);
            }
        }
        ranges.push_back(std::move(entry));
    }
    return ranges;
}

// The method's attributes, CONTENTS and FULL_PATH aside.
void AddMethodAttributes(Json& node, const osc::MethodView& method) {
    const osc::MethodInfo& info = method.info;
    // False both for a method that takes any tags and for one that takes no arguments; neither
    // gets a TYPE.
    const bool takesValues = !method.anyTypeTags && !method.typeTags.empty();
    if (takesValues) {
        node["TYPE"] = std::string(method.typeTags);
    }
    const osc::MethodAccess access = info.EffectiveAccess();
    node["ACCESS"] = static_cast<int>(access);
    // Bit 0 of ACCESS means readable in OSCQuery, so the getter of a write-only method is not
    // called.
    if (info.value && (static_cast<int>(access) & 1) != 0) {
        // Room for the whole message. A value that does not fit makes WriteValueMessage return 0,
        // and the node is then described without VALUE. The message below reads from this buffer,
        // so the buffer has to outlive it.
        std::vector<char> buffer(65536);
        const std::size_t size = WriteValueMessage(method, buffer.data(), buffer.size());
        if (size != 0) {
            const osc::InboundMessage message(buffer.data(), static_cast<std::int32_t>(size));
            node["VALUE"] = ArgumentsJson(message.ArgumentsBegin());
        }
    }
    if (auto ranges = RangeJson(info, method.anyTypeTags ? std::string_view() : method.typeTags)) {
        node["RANGE"] = std::move(*ranges);
    }
    if (!info.description.empty()) {
        node["DESCRIPTION"] = info.description;
    }
    if (!info.unit.empty()) {
        Json units = Json::array();
        // The one unit is repeated for each argument, brackets not counted: [ff]i gives three.
        // Without known arguments it is listed once.
        const std::size_t count = takesValues ? ArgumentCount(method.typeTags) : 1;
        for (std::size_t i = 0; i < count; ++i) {
            units.push_back(info.unit);
        }
        node["UNIT"] = std::move(units);
    }
}

// The tree of nodes, made from the listing for each request: it is always the dispatcher's
// present state, and a request costs time in the number of methods.
struct TreeNode {
    std::string fullPath;
    // Sorted by name, which also fixes the order in which NodeJson visits them. The children are
    // held by pointer, so BuildTree can keep a plain pointer to a node while it adds more.
    std::map<std::string, std::unique_ptr<TreeNode>> children;
    // Empty for a pure container. It is a view of the dispatcher's method, so the tree must not be
    // used after the dispatcher has changed.
    std::optional<osc::MethodView> method;
};

// Adds a node for every part of each address, so /a/b makes /a and /a/b, and /a stays a container
// until a method with that address turns up. Patterns name no single node and are left out.
TreeNode BuildTree(const osc::Dispatcher& dispatcher) {
    TreeNode root;
    root.fullPath = "/";
    dispatcher.ForEachMethod([&](const osc::MethodView& method) {
        if (method.isPattern) {
            return;
        }
        TreeNode* node = &root;
        // Drops the leading '/', which every address must have. For the address "/" nothing is
        // left, the loop does not run and the method lands on the root.
        std::string_view rest = method.address.substr(1);
        std::string path;
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            path += '/';
            path += part;
            auto& child = node->children[std::string(part)];
            if (!child) {
                child = std::make_unique<TreeNode>();
                child->fullPath = path;
            }
            node = child.get();
        }
        // The first method visited at an address keeps the node; DescribesNode decides by the same
        // order, and the two have to agree.
        if (!node->method) {
            node->method.emplace(method);
        }
    });
    return root;
}

// Describes the node and, by recursion, its whole subtree. A container has ACCESS 0 and always
// CONTENTS, even if empty, as the root of a dispatcher without methods shows; a method gets
// CONTENTS only when other addresses lie below its own.
Json NodeJson(const TreeNode& node) {
    Json json = Json::object();
    json["FULL_PATH"] = node.fullPath;
    if (node.method) {
        AddMethodAttributes(json, *node.method);
    } else {
        json["ACCESS"] = 0;
    }
    if (!node.children.empty() || !node.method) {
        Json contents = Json::object();
        for (const auto& [name, child] : node.children) {
            contents[name] = NodeJson(*child);
        }
        json["CONTENTS"] = std::move(contents);
    }
    return json;
}

// Walks the tree part by part and returns null where a part is missing; "/" is the root itself.
// The pointer belongs to the tree and is good only as long as root is.
const TreeNode* FindNode(const TreeNode& root, std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return nullptr;
    }
    if (path.size() > 1 && path.back() == '/') {
        return nullptr;  // an empty last part: no node has one
    }
    const TreeNode* node = &root;
    std::string_view rest = path.substr(1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string part(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        const auto found = node->children.find(part);
        if (found == node->children.end()) {
            return nullptr;
        }
        node = found->second.get();
    }
    return node;
}

// A SAX pass that only checks the nesting depth, before the text is parsed for real.
class DepthCheck : public nlohmann::json_sax<Json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Returning false stops the parse. The outermost object counts as depth 1, so sixteen levels
    // pass and the seventeenth is refused.
    bool start_object(std::size_t) override { return ++depth_ <= kMaxCommandDepth; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return ++depth_ <= kMaxCommandDepth; }
    bool end_array() override { return --depth_, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Containers open at this point of the text. It starts at 0, so each text needs a DepthCheck
    // of its own.
    int depth_ = 0;
};

}  // namespace

// Every early return leaves valid false and the other fields empty. As an example, /a%20b/?VALUE#x
// gives the path "/a b" and the attribute VALUE.
QueryTarget ParseQueryTarget(std::string_view target) {
    QueryTarget result;
    // A target is printable text: a control character or a space may only come escaped.
    for (const char c : target) {
        // The cast lets bytes from 0x80 up through, which a signed char would make negative and so
        // refuse.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return result;
        }
    }
    // The fragment goes first, so a '?' behind the '#' does not start a query. Both cuts come
    // before decoding, so that an escaped character cannot act as a separator here.
    const std::size_t hash = target.find('#');
    if (hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    std::string_view query;
    const std::size_t question = target.find('?');
    if (question != std::string_view::npos) {
        query = target.substr(question + 1);
        target = target.substr(0, question);
    }
    if (target.empty() || target[0] != '/') {
        return result;
    }
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            // high is -1 unless two characters follow the '%', and low is read only when high is a
            // digit, so neither reads past the end. %2f gives 2 * 16 + 15 = 47, a '/'.
            const int high = i + 2 < target.size() ? HexDigit(target[i + 1]) : -1;
            const int low = high >= 0 ? HexDigit(target[i + 2]) : -1;
            if (low < 0) {
                return result;
            }
            c = static_cast<char>(high * 16 + low);
            if (c == '\0' || c == '?' || c == '#') {
                return result;
            }
            i += 2;
        }
        path += c;
    }
    // Only one '/' is dropped: "/a//" becomes "/a/", for which FindNode has no node.
    if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // The query is not decoded, so a '%' in it is refused as well.
    if (query.find_first_of("=&%") != std::string_view::npos) {
        return result;
    }
    result.valid = true;
    result.path = std::move(path);
    result.attribute = std::string(query);
    return result;
}

ClientCommand ParseClientCommand(std::string_view text) {
    ClientCommand result;
    DepthCheck depth;
    // This pass builds no tree, so deep nesting is turned away before Parse makes one and before
    // Dump, which recurses, could meet it. Malformed text fails here too.
    if (!Json::sax_parse(text.begin(), text.end(), &depth)) {
        return result;
    }
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!json.is_object()) {
        return result;
    }
    const auto command = json.find("COMMAND");
    if (command == json.end() || !command->is_string()) {
        return result;
    }
    result.command = command->get<std::string>();
    const auto data = json.find("DATA");
    if (data != json.end()) {
        result.dataIsString = data->is_string();
        // A string is passed on without its quotes, anything else as JSON text: "/a" gives /a and
        // the number 5 gives 5. dataIsString tells the string "5" from the number.
        result.data = result.dataIsString ? data->get<std::string>() : Dump(*data);
    }
    result.valid = true;
    return result;
}

// DATA is always a JSON string here, even when data itself holds JSON text.
std::string CommandJson(std::string_view command, std::string_view data) {
    Json json = Json::object();
    json["COMMAND"] = std::string(command);
    json["DATA"] = std::string(data);
    return Dump(json);
}

std::string HostInfoJson(const HostInfo& info) {
    Json json = Json::object();
    json["NAME"] = info.name;
    // The library makes this an object only because each element is a pair that starts with a
    // string; one of another shape would turn it all into an array. The attributes set to true are
    // those AddMethodAttributes can write, so change both together.
    json["EXTENSIONS"] = {
        {"ACCESS", true},         {"VALUE", true},         {"RANGE", true},
        {"DESCRIPTION", true},    {"UNIT", true},          {"TAGS", false},
        {"EXTENDED_TYPE", false}, {"CRITICAL", false},     {"CLIPMODE", false},
        {"OVERLOADS", false},     {"HTML", false},         {"LISTEN", true},
        {"PATH_CHANGED", false},  {"PATH_RENAMED", false}, {"PATH_ADDED", true},
        {"PATH_REMOVED", true},
    };
    json["OSC_IP"] = info.oscIp;
    json["OSC_PORT"] = info.oscPort;
    json["OSC_TRANSPORT"] = info.oscTransport;
    json["WS_IP"] = info.wsIp;
    json["WS_PORT"] = info.wsPort;
    return Dump(json);
}

JsonReply DescribePath(const osc::Dispatcher& dispatcher, std::string_view path,
                       std::string_view attribute) {
    const TreeNode root = BuildTree(dispatcher);
    // Points into root, which therefore has to stay alive until the reply is made.
    const TreeNode* node = FindNode(root, path);
    // The path is checked before the attribute, so an unknown attribute at a missing path gives
    // 404, not 400.
    if (node == nullptr) {
        return {404, Dump(Json{{"ERROR", "no such path"}})};
    }
    if (!attribute.empty() && !KnownAttribute(attribute)) {
        return {400, Dump(Json{{"ERROR", "unknown attribute"}})};
    }
    // The whole node is made even when one attribute is wanted; its presence in the result then
    // decides between 200 and 204.
    Json json = NodeJson(*node);
    if (attribute.empty()) {
        return {200, Dump(json)};
    }
    const std::string name(attribute);
    const auto found = json.find(name);
    if (found == json.end()) {
        return {204, std::string()};
    }
    Json only = Json::object();
    only[name] = std::move(*found);
    return {200, Dump(only)};
}

bool DescribesNode(const osc::Dispatcher& dispatcher, const osc::MethodView& method) {
    if (method.isPattern) {
        return false;
    }
    // Stays true when no method is found at the address, so a method that is no longer listed
    // still counts if no other has taken its place.
    bool first = true;
    bool decided = false;
    dispatcher.ForEachMethod([&](const osc::MethodView& other) {
        // The walk cannot be ended early, so decided keeps later methods at the same address from
        // replacing the first answer.
        if (!decided && !other.isPattern && other.address == method.address) {
            first = other.id == method.id;
            decided = true;
        }
    });
    return first;
}

std::size_t WriteValueMessage(const osc::MethodView& method, char* buffer, std::size_t capacity) {
    if (!method.info.value) {
        return 0;
    }
    try {
        osc::OutboundPacketStream stream(buffer, capacity);
        stream.BeginMessage(method.address);
        method.info.value(stream);
        stream.EndMessage();
        // Read only after EndMessage has completed the message. An OSC message is never empty, so
        // 0 is free to mean that there is no value.
        return stream.PacketSize();
    } catch (const osc::Exception&) {
        return 0;
    }
}

}  // namespace oscquery
