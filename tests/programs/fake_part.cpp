// A part program whose behaviour the first argument picks; the tests start it through the launcher.
//   good         read the request, answer {"answer":42,"request":<the line as a string>}
//   two          print the same object on two lines
//   array        print [1,2]
//   nan          print {"x":NaN}
//   exit3        print a valid object, exit 3
//   kill | segv  raise SIGKILL / SIGSEGV (no core file)
//   sleep        sleep a minute
//   hold BOTH|OUT|ERR [pidfile]
//                start a grandchild that keeps the named pipe(s) open for a minute, then exit
//   pidsleep PIDFILE
//                write its pid to PIDFILE, then sleep a minute
//   flood        write 200 KiB of stdout and stderr before reading the request, then answer
//   noread       exit 0 at once without reading, printing {}
//   huge MIB     write MIB mebibytes of 'x' to stdout
//   env          answer with its environment's KOLU_* variables, cwd, argv, process group,
//                blocked and ignored signals and open descriptors
//   reexec N     execute itself again N times (the same process, the same environment), then exit
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string read_all_stdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void put(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

void write_pid(const char* path) {
    std::ofstream(path) << getpid() << "\n";
}

std::string status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) {
            auto p = line.find_first_not_of(" \t", std::strlen(name));
            return p == std::string::npos ? "" : line.substr(p);
        }
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "good";
    if (mode == "good") {
        std::string req = read_all_stdin();
        put(nlohmann::json{{"answer", 42}, {"request", req}}.dump() + "\n");
        return 0;
    }
    if (mode == "two") {
        put("{\"a\":1}\n{\"a\":1}\n");
        return 0;
    }
    if (mode == "array") {
        put("[1,2]\n");
        return 0;
    }
    if (mode == "nan") {
        put("{\"x\": NaN}\n");
        return 0;
    }
    if (mode == "exit3") {
        put("{\"a\":1}\n");
        return 3;
    }
    if (mode == "kill" || mode == "segv") {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        put("{\"a\":1}\n");
        raise(mode == "kill" ? SIGKILL : SIGSEGV);
        return 0;
    }
    if (mode == "sleep") {
        sleep(60);
        return 0;
    }
    if (mode == "pidsleep") {
        write_pid(argv[2]);
        sleep(60);
        return 0;
    }
    if (mode == "hold") {
        std::string which = argc > 2 ? argv[2] : "BOTH";
        pid_t pid = fork();
        if (pid == 0) {
            if (which == "OUT") close(2);
            if (which == "ERR") close(1);
            close(0);
            if (argc > 3) write_pid(argv[3]);
            sleep(60);
            _exit(0);
        }
        if (argc > 3) {
            // Wait until the grandchild has written its pid, so the test can look for it.
            for (int i = 0; i < 500; ++i) {
                std::ifstream in(argv[3]);
                long p = 0;
                if (in >> p && p == pid) break;
                usleep(2000);
            }
        }
        put("{\"a\":1}\n");
        return 0;
    }
    if (mode == "flood") {
        std::string pad(200 * 1024, 'p');
        put("{\"pad\":\"" + pad + "\",");
        std::fwrite(pad.data(), 1, pad.size(), stderr);
        std::fflush(stderr);
        std::string req = read_all_stdin();
        put("\"request_bytes\":" + std::to_string(req.size()) + "}\n");
        return 0;
    }
    if (mode == "noread") {
        put("{}\n");
        return 0;
    }
    if (mode == "huge") {
        long mib = std::atol(argv[2]);
        std::string block(1 << 20, 'x');
        for (long i = 0; i < mib; ++i) put(block);
        return 0;
    }
    if (mode == "env") {
        nlohmann::json j;
        for (const char* k : {"KOLU_BIN", "KOLU_MODEL", "KOLU_TOKENIZER", "KOLU_CHILD",
                              "KOLU_TEST_INHERITED"}) {
            const char* v = std::getenv(k);
            j[k] = v ? nlohmann::json(v) : nlohmann::json(nullptr);
        }
        char cwd[4096];
        j["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
        j["argv"] = std::vector<std::string>(argv, argv + argc);
        j["pid"] = getpid();
        j["pgid"] = getpgrp();
        j["sig_blocked"] = status_field("SigBlk:");
        j["sig_ignored"] = status_field("SigIgn:");
        std::vector<int> fds;
        if (DIR* d = opendir("/proc/self/fd")) {
            int own = dirfd(d);
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                int fd = std::atoi(e->d_name);
                if (fd != own) fds.push_back(fd);
            }
            closedir(d);
        }
        j["fds"] = fds;
        j["request"] = read_all_stdin();
        put(j.dump() + "\n");
        return 0;
    }
    if (mode == "reexec") {
        const long n = argc > 2 ? std::atol(argv[2]) : 0;
        if (n <= 0) return 0;
        std::string left = std::to_string(n - 1);
        char* again[] = {argv[0], argv[1], left.data(), nullptr};
        ::execv("/proc/self/exe", again);
        return 1;
    }
    std::fprintf(stderr, "fake_part: unknown mode %s\n", mode.c_str());
    return 64;
}
