#pragma once
// Test certificates made at test time with the openssl command-line tool,
// and child processes (openssl s_server / s_client) with bounded lifetimes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::test {

inline std::string read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A test CA, a server certificate for DNS "localhost" and IP 127.0.0.1, a
// client certificate, and a second, unrelated CA with its own server
// certificate. Made once per test process in a private temporary directory
// that is removed at exit.
class TestPki {
public:
  static const TestPki& get() {
    static TestPki pki;
    return pki;
  }

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  std::string text(const std::string& name) const { return read_text_file(path(name)); }

  std::string ca_pem() const { return text("ca.pem"); }
  std::string server_pem() const { return text("server.pem"); }
  std::string server_key() const { return text("server.key"); }
  std::string client_pem() const { return text("client.pem"); }
  std::string client_key() const { return text("client.key"); }
  std::string other_ca_pem() const { return text("other-ca.pem"); }

  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

private:
  TestPki() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-pki-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    make_ca("ca", "Corvane Test CA");
    make_leaf("server", "ca", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    make_leaf("client", "ca", "corvane-test-client", "extendedKeyUsage=clientAuth\n");
    make_ca("other-ca", "Unrelated Test CA");
    make_leaf("other-server", "other-ca", "localhost",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  }

  void run(const std::string& cmd) {
    std::string full = "cd '" + dir_.string() + "' && " + cmd + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
  }

  void make_ca(const std::string& name, const std::string& cn) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 2"
        " -keyout " +
        name + ".key -out " + name + ".pem -subj '/CN=" + cn +
        "'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  }

  void make_leaf(const std::string& name, const std::string& ca, const std::string& cn, const std::string& ext) {
    std::ofstream(path(name + ".ext")) << "basicConstraints=CA:FALSE\n" << ext;
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
        ".csr -subj '/CN=" + cn + "'");
    run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
        ".key -CAcreateserial -days 2 -sha256 -out " + name + ".pem -extfile " + name + ".ext");
  }

  std::filesystem::path dir_;
};

// A child process with pipes on stdin and stdout (stderr joins stdout). It is
// started under `timeout` so that it dies even if the test binary does not
// get to kill it. `timeout` leads a process group of its own holding the
// program and whatever the program starts: the destructor kills that group,
// since killing `timeout` alone would orphan the program.
class ChildProcess {
public:
  explicit ChildProcess(std::vector<std::string> argv, int lifetime_seconds = 30) {
    argv.insert(argv.begin(), {"timeout", "-s", "KILL", std::to_string(lifetime_seconds)});
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Also set by the parent (and by `timeout` itself): whichever runs
      // first, the group exists before anyone signals it.
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    close_stdin();
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  void write_stdin(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = write(stdin_, data.data() + done, data.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Reads until `needle` appears in the output seen so far, the output ends
  // or the limit passes; returns whether it appeared.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return wait_until([&](const std::string& out) { return out.find(needle) != std::string::npos; }, limit);
  }

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(output_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Everything until the process closes its output (or the limit passes).
  const std::string& read_to_end(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) break;
    }
    return output_;
  }

  const std::string& output() const { return output_; }
  // The process group of `timeout` and the program.
  pid_t group() const { return pid_; }

private:
  bool read_some(int timeout_ms) {
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    auto n = read(stdout_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// An `openssl s_server` on 127.0.0.1 with a port of the system's choosing,
// reversing each line it receives (-rev). Extra arguments are appended.
class OpensslServer {
public:
  explicit OpensslServer(std::vector<std::string> extra = {}) {
    const auto& pki = TestPki::get();
    std::vector<std::string> argv{"openssl", "s_server",
                                  "-accept", "127.0.0.1:0",
                                  "-cert",   pki.path("server.pem").string(),
                                  "-key",    pki.path("server.key").string(),
                                  "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(std::move(argv));
    if (!process_->wait_for_output("ACCEPT 127.0.0.1:")) {
      throw std::runtime_error("s_server did not start: " + process_->output());
    }
    auto at = process_->output().find("ACCEPT 127.0.0.1:");
    process_->wait_until([at](const std::string& out) { return out.find('\n', at) != std::string::npos; });
    port_ = static_cast<std::uint16_t>(std::stoi(process_->output().substr(at + 17)));
  }

  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::test
