#pragma once

// Runs the real VelmoraMCP from a temporary application bundle, with HOME in that folder and
// the stand-in main application as the owner, and speaks protocol lines with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/TempFolder.h"
#include "VelmoraMCPWire/MCPIdentity.h"

namespace support::velmora_mcp {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path builtServer = VELMORAMCP_PROGRAM;
inline const fs::path builtStandIn = VELMORASTANDIN_PROGRAM;

using platform::UniqueFD;
using support::ChildProcess;
using support::Pipe;

// A temporary folder holding home/ and Velmora.app with the stand-in as its main executable
// and VelmoraMCP in Contents/Helpers.
class Bundle {
public:
    Bundle() {
        home = root / "home";
        app = root / "Velmora.app";
        owner = app / "Contents/MacOS/Velmora";
        server = app / "Contents/Helpers/VelmoraMCP";
        fs::create_directories(home);
        fs::create_directories(owner.parent_path());
        fs::create_directories(server.parent_path());
        fs::copy_file(builtStandIn, owner);
        fs::copy_file(builtServer, server);
    }

    fs::path socket() const {
        return home / "Library/Application Support/Velmora/Automation/owner.sock";
    }

private:
    support::TempFolder folder_;

public:
    fs::path root = folder_.path();
    fs::path home, app, owner, server;
};

// The stand-in owner, started from `executable` and listening once constructed.
class Owner {
public:
    Owner(const Bundle& bundle, std::vector<std::string> options,
          std::optional<fs::path> executable = std::nullopt)
        : process_({.arguments = withRole(std::move(options), executable.value_or(bundle.owner)),
                    .program = executable.value_or(bundle.owner),
                    .home = bundle.home}) {
        auto line = process_.readLine(std::chrono::seconds(10));
        if (line != "ready")
            throw std::runtime_error("the stand-in owner did not start");
    }
    // Ends the owner; its SIGTERM handler removes the socket.
    void stop() {
        ::kill(process_.pid(), SIGTERM);
        process_.waitOrKill(std::chrono::seconds(5));
    }

private:
    static std::vector<std::string> withRole(std::vector<std::string> options,
                                             const fs::path& file) {
        options.insert(options.begin(), {file.string(), "--owner"});
        return options;
    }
    ChildProcess process_;
};

inline std::string request(int id, const std::string& method, const json& params = json::object()) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// VelmoraMCP started from the bundle, with its replies read as JSON. Standard error goes to
// `standardError` when given, else to a pipe; the `closed` standard descriptors are not open.
class Session {
public:
    explicit Session(const Bundle& bundle, std::vector<std::string> arguments = {},
                     int standardError = -1, std::vector<int> closed = {})
        : process_({.arguments = withProgram(bundle.server, std::move(arguments)),
                    .program = bundle.server,
                    .home = bundle.home,
                    .error = standardError >= 0 ? support::Stream::descriptor(standardError)
                                                : support::Stream::pipe(),
                    .closed = std::move(closed)}) {}

    ChildProcess& process() { return process_; }

    // Sends a request and returns its reply, or null when none comes in `seconds`.
    json call(const std::string& method, const json& params = json::object(), double seconds = 20) {
        if (!process_.write(request(++lastId_, method, params))) {
            ADD_FAILURE() << "VelmoraMCP did not take the " << method << " request";
            return json();
        }
        return reply(seconds);
    }
    json reply(double seconds = 20) {
        auto line = process_.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(seconds)));
        return line ? json::parse(*line) : json();
    }
    int lastId() const { return lastId_; }

    json initialize(const std::string& version = "2025-06-18") {
        json result = call("initialize", {{"protocolVersion", version},
                                          {"capabilities", json::object()},
                                          {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
        if (!process_.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) {
            ADD_FAILURE() << "VelmoraMCP did not take the initialized notification";
        }
        return result;
    }

    // The tool result of tools/call, with its text parsed.
    struct ToolOutcome {
        json value;
        bool isError = false;
        json reply;
    };
    ToolOutcome tool(const std::string& name, const json& arguments = json::object(),
                     double seconds = 20) {
        json params{{"name", name}, {"arguments", arguments}};
        json answer = call("tools/call", params, seconds);
        ToolOutcome outcome{json(), false, answer};
        if (answer.contains("result")) {
            outcome.value = json::parse(answer["result"]["content"][0]["text"].get<std::string>());
            outcome.isError = answer["result"]["isError"].get<bool>();
        }
        return outcome;
    }

private:
    static std::vector<std::string> withProgram(const fs::path& program,
                                                std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program.string());
        return arguments;
    }
    ChildProcess process_;
    int lastId_ = 0;
};

// The hello of the bundle's VelmoraMCP as the stand-in's hello log holds it: canonical text,
// keys sorted, integral numbers as digits.
inline std::string helloLine(const Bundle& bundle) {
    return R"({"apiMax":1,"apiMin":1,"helperHash":")" + MCPIdentity::hash(bundle.server) +
           R"(","ownerHash":")" + MCPIdentity::hash(bundle.owner) + "\"}\n";
}

// Lines of the stand-in's request log as JSON, waiting up to `seconds` for `count` of them.
inline std::vector<json> loggedRequests(const fs::path& log, std::size_t count = 1,
                                        double seconds = 10) {
    std::vector<json> lines;
    support::eventually(
        [&] {
            lines.clear();
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);)
                lines.push_back(json::parse(line));
            return lines.size() >= count;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(seconds)));
    return lines;
}

} // namespace support::velmora_mcp
