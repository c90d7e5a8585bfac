#pragma once

// Runs the real VelmoraMCP from a temporary application bundle, with HOME in that folder and
// the stand-in main application as the owner, and speaks protocol lines with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

namespace mcp_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path builtServer = fs::path(VELMORA_BIN_DIR) / "VelmoraMCP";
inline const fs::path builtStandIn = fs::path(VELMORA_BIN_DIR) / ".." / "tests" / "VelmoraStandIn";

// One end of a pipe, closed on every path.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        read = Fd(fds[0]);
        write = Fd(fds[1]);
    }
};

// A temporary folder holding home/ and Velmora.app with the stand-in as its main executable
// and VelmoraMCP in Contents/Helpers.
class Bundle {
public:
    Bundle() {
        std::string pattern = (fs::temp_directory_path() / "vmcp.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        root = pattern;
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
    ~Bundle() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    fs::path socket() const {
        return home / "Library/Application Support/Velmora/Automation/owner.sock";
    }

    fs::path root, home, app, owner, server;
};

// A child process with its standard streams on pipes; killed and reaped on destruction.
class Child {
public:
    // argv[0] is what the program sees as its own path; `file` is what is executed. Standard
    // error is a pipe read by errorText(), or `standardError` when that is given. The standard
    // descriptors in `closed` are not open in the child.
    Child(const fs::path& file, std::vector<std::string> argv, const fs::path& home,
          const std::optional<fs::path>& folder = std::nullopt, int standardError = -1,
          const std::vector<int>& closed = {}) {
        Pipe in, out, err;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions,
                                         standardError >= 0 ? standardError : err.write.get(), 2);
        for (int fd : closed)
            posix_spawn_file_actions_addclose(&actions, fd);
        if (folder)
            posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());

        std::vector<std::string> env{"HOME=" + home.string()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "HOME=", 5) != 0)
                env.emplace_back(*e);
        }
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> result;
            for (auto& text : texts)
                result.push_back(text.data());
            result.push_back(nullptr);
            return result;
        };
        auto args = pointers(argv);
        auto envp = pointers(env);
        int rc = ::posix_spawn(&pid_, file.c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
        input_ = std::move(in.write);
        output_ = std::move(out.read);
        error_ = std::move(err.read);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    void write(const std::string& line) {
        std::string bytes = line + "\n";
        ASSERT_EQ(::write(input_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Writes a whole line; false once the child no longer reads (SIGPIPE must be ignored).
    bool tryWrite(const std::string& line) {
        std::string bytes = line + "\n";
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(input_.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void closeInput() { input_.reset(); }
    // Closes our end of the child's standard output, as a client that goes away does.
    void closeOutput() { output_.reset(); }

    // The next line of standard output without its line feed, or nothing after `seconds`.
    std::optional<std::string> readLine(double seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 ||
                !fill(output_.get(), buffer_, static_cast<int>(left.count()))) {
                return std::nullopt;
            }
        }
    }

    // The exit status (or 128 + signal) once the process ends, killing it after `seconds`.
    int wait(double seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Everything on standard error and the rest of standard output; only after wait().
    std::string errorText() { return drain(error_.get()); }
    std::string outputText() { return buffer_ + drain(output_.get()); }

private:
    static bool fill(int fd, std::string& into, int milliseconds) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, milliseconds) != 1)
            return false;
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        into.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    static std::string drain(int fd) {
        std::string text;
        while (fill(fd, text, 0)) {
        }
        return text;
    }

    pid_t pid_ = -1;
    Fd input_, output_, error_;
    std::string buffer_;
};

// The stand-in owner, started from `executable` and listening once constructed.
class Owner {
public:
    Owner(const Bundle& bundle, std::vector<std::string> options,
          std::optional<fs::path> executable = std::nullopt)
        : process_(executable.value_or(bundle.owner),
                   withRole(std::move(options), executable.value_or(bundle.owner)), bundle.home) {
        auto line = process_.readLine(10);
        if (line != "ready")
            throw std::runtime_error("the stand-in owner did not start");
    }
    // Ends the owner; its SIGTERM handler removes the socket.
    void stop() {
        ::kill(process_.pid(), SIGTERM);
        process_.wait(5);
    }

private:
    static std::vector<std::string> withRole(std::vector<std::string> options,
                                             const fs::path& file) {
        options.insert(options.begin(), {file.string(), "--owner"});
        return options;
    }
    Child process_;
};

inline std::string request(int id, const std::string& method, const json& params = json::object()) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// VelmoraMCP started from the bundle, with its replies read as JSON.
class Session {
public:
    explicit Session(const Bundle& bundle, std::vector<std::string> arguments = {},
                     int standardError = -1)
        : process_(bundle.server, withProgram(bundle.server, std::move(arguments)), bundle.home,
                   std::nullopt, standardError) {}

    Child& process() { return process_; }

    // Sends a request and returns its reply, or null when none comes in `seconds`.
    json call(const std::string& method, const json& params = json::object(), double seconds = 20) {
        process_.write(request(++lastId_, method, params));
        return reply(seconds);
    }
    json reply(double seconds = 20) {
        auto line = process_.readLine(seconds);
        return line ? json::parse(*line) : json();
    }
    int lastId() const { return lastId_; }

    json initialize(const std::string& version = "2025-06-18") {
        json result = call("initialize", {{"protocolVersion", version},
                                          {"capabilities", json::object()},
                                          {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
        process_.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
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
    Child process_;
    int lastId_ = 0;
};

// Lines of the stand-in's request log as JSON, waiting up to `seconds` for `count` of them.
inline std::vector<json> loggedRequests(const fs::path& log, std::size_t count = 1,
                                        double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<json> lines;
    do {
        lines.clear();
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(json::parse(line));
        if (lines.size() >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
}

} // namespace mcp_test
