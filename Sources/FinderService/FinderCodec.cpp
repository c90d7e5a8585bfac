/*
 * Turns the conversion records and two single values into ordered JSON objects, and reads them
 * back from nlohmann::json trees through the JSONCoding helpers. Request and Acknowledgement
 * encoding reuse Codec<Input> and write UUIDs and URLs as their text forms. Byte fields go out
 * through coding::encodedData and come back through coding::data. Decoding reads fields in the
 * record's field order, so the first missing or malformed field is the one whose error is thrown,
 * and no partial record is returned.
 */
#include "FinderService/FinderCodec.h"

#include "Platform/AppKit/JSONCoding.h"

namespace FinderConversion {

using nlohmann::json;
namespace coding = appkit::JSONCoding;

// Record codecs. Each object keeps its keys in the order they are set here, which is the order of
// the record's fields; absent optionals are left out.

EncodedJSON Codec<Input>::encode(const Input& input) {
    EncodedJSON object = EncodedJSON::object();
    object["url"] = input.url.absoluteString();
    // A missing bookmark writes no key at all, not a null.
    if (input.bookmark) {
        object["bookmark"] = coding::encodedData(*input.bookmark);
    }
    return object;
}

Input Codec<Input>::decode(const json& object) {
    // url is required. bookmark starts empty and is filled only when its key is found.
    Input input{coding::url(coding::required(object, "url"), "url"), std::nullopt};
    if (const json* bookmark = coding::optional(object, "bookmark")) {
        input.bookmark = coding::data(*bookmark, "bookmark");
    }
    return input;
}

EncodedJSON Codec<Receipt>::encode(const Receipt& receipt) {
    EncodedJSON object = EncodedJSON::object();
    // The keys written are version, payloadVersion, appBookmark, appBundleID, appPath when set,
    // and files: five or six in all.
    object["version"] = receipt.version;
    object["payloadVersion"] = receipt.payloadVersion;
    object["appBookmark"] = coding::encodedData(receipt.appBookmark);
    object["appBundleID"] = receipt.appBundleID;
    if (receipt.appPath) {
        object["appPath"] = receipt.appPath->absoluteString();
    }
    // files is a string-to-string map, so it becomes a JSON object whose values are strings.
    object["files"] = receipt.files;
    return object;
}

Receipt Codec<Receipt>::decode(const json& object) {
    Receipt receipt;
    receipt.version = coding::integer(coding::required(object, "version"), "version");
    receipt.payloadVersion =
        coding::text(coding::required(object, "payloadVersion"), "payloadVersion");
    receipt.appBookmark = coding::data(coding::required(object, "appBookmark"), "appBookmark");
    receipt.appBundleID = coding::text(coding::required(object, "appBundleID"), "appBundleID");
    if (const json* path = coding::optional(object, "appPath")) {
        receipt.appPath = coding::url(*path, "appPath");
    }
    receipt.files = coding::textMap(coding::required(object, "files"), "files");
    return receipt;
}

EncodedJSON Codec<Request>::encode(const Request& request) {
    EncodedJSON inputs = EncodedJSON::array();
    for (const Input& input : request.inputs) {
        inputs.push_back(Codec<Input>::encode(input));
    }
    EncodedJSON object = EncodedJSON::object();
    object["version"] = request.version;
    object["id"] = request.id.uuidString();
    // format is written as given; encoding does not check it against the known formats.
    object["format"] = request.format;
    object["inputs"] = std::move(inputs);
    return object;
}

Request Codec<Request>::decode(const json& object) {
    Request request;
    request.version = coding::integer(coding::required(object, "version"), "version");
    request.id = coding::uuid(coding::required(object, "id"), "id");
    request.format = coding::text(coding::required(object, "format"), "format");
    // Each element of inputs goes through Codec<Input>::decode, and one bad element throws away
    // the whole request.
    for (const json& input : coding::array(coding::required(object, "inputs"), "inputs")) {
        request.inputs.push_back(Codec<Input>::decode(input));
    }
    return request;
}

EncodedJSON Codec<Acknowledgement>::encode(const Acknowledgement& ack) {
    EncodedJSON jobs = EncodedJSON::array();
    for (const appkit::UUID& job : ack.jobs) {
        jobs.push_back(job.uuidString());
    }
    EncodedJSON outputs = EncodedJSON::array();
    for (const appkit::URL& output : ack.outputs) {
        outputs.push_back(output.absoluteString());
    }
    EncodedJSON object = EncodedJSON::object();
    object["id"] = ack.id.uuidString();
    object["accepted"] = ack.accepted;
    object["message"] = ack.message;
    object["jobs"] = std::move(jobs);
    object["terminal"] = ack.terminal;
    object["states"] = ack.states;
    object["outputs"] = std::move(outputs);
    return object;
}

Acknowledgement Codec<Acknowledgement>::decode(const json& object) {
    // id is decoded first, in the initializer. The other fields keep their defaults until they are
    // assigned below.
    Acknowledgement ack{.id = coding::uuid(coding::required(object, "id"), "id")};
    ack.accepted = coding::boolean(coding::required(object, "accepted"), "accepted");
    ack.message = coding::text(coding::required(object, "message"), "message");
    for (const json& job : coding::array(coding::required(object, "jobs"), "jobs")) {
        // An error in a single element names the array key "jobs", not an index.
        ack.jobs.push_back(coding::uuid(job, "jobs"));
    }
    ack.terminal = coding::boolean(coding::required(object, "terminal"), "terminal");
    ack.states = coding::textMap(coding::required(object, "states"), "states");
    for (const json& output : coding::array(coding::required(object, "outputs"), "outputs")) {
        ack.outputs.push_back(coding::url(output, "outputs"));
    }
    return ack;
}

EncodedJSON Codec<std::string>::encode(const std::string& value) {
    return value;
}

std::string Codec<std::string>::decode(const json& value) {
    // Errors for a bare value name it "value".
    return coding::text(value, "value");
}

EncodedJSON Codec<appkit::UUID>::encode(const appkit::UUID& value) {
    return value.uuidString();
}

appkit::UUID Codec<appkit::UUID>::decode(const json& value) {
    return coding::uuid(value, "value");
}

} // namespace FinderConversion
