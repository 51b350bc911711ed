#pragma once

// A throwaway PostgreSQL server for tests: initdb into a temporary folder, pg_ctl on a socket in
// that folder only (no TCP port), as the unprivileged user "nobody" when the tests run as root,
// since the server refuses to run as root. Password authentication, so that tests can present a
// wrong one.

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::state::testing {

inline constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin";
inline constexpr const char* kPassword = "fixture-Secret-9271";

class Postgres {
public:
    // Why no server can be started here; empty when one can.
    static std::string Unavailable() {
        if (::access((std::string(kPostgresBin) + "/initdb").c_str(), X_OK) != 0) {
            return std::string("PostgreSQL binaries not found in ") + kPostgresBin +
                   " (scripts/install-deps installs them)";
        }
        return "";
    }

    Postgres() {
        char pattern[] = "/tmp/vesk-pg-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        if (::geteuid() == 0) {
            passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr) throw std::runtime_error("no user nobody");
            if (::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                throw std::runtime_error("chown failed");
            }
            as_ = "runuser -u nobody -- ";
        }
        std::ofstream(dir_ + "/pw") << kPassword << "\n";
        ::chmod((dir_ + "/pw").c_str(), 0644);
        run(as_ + bin("initdb") + " -D " + dir_ + "/data -U vesk --auth=scram-sha-256 --pwfile=" +
            dir_ + "/pw -E UTF8 --no-sync > " + dir_ + "/initdb.log 2>&1");
        Start();
    }

    ~Postgres() {
        std::system(
            (as_ + bin("pg_ctl") + " -D " + dir_ + "/data -m immediate stop >/dev/null 2>&1")
                .c_str());
        std::filesystem::remove_all(dir_);
    }

    void Start() {
        run(as_ + bin("pg_ctl") + " -D " + dir_ + "/data -l " + dir_ +
            "/server.log -w -o \"-c listen_addresses='' -k " + dir_ +
            " -p 5432 -c fsync=off\" start > /dev/null");
    }
    void Stop() { run(as_ + bin("pg_ctl") + " -D " + dir_ + "/data -m fast -w stop > /dev/null"); }

    std::string Conninfo(const std::string& password = kPassword) const {
        return "host=" + dir_ + " port=5432 dbname=postgres user=vesk password=" + password;
    }
    const std::string& Dir() const { return dir_; }

    // Runs `sql` on a connection of its own and gives back the first column of each row.
    std::vector<std::string> Admin(const std::string& sql) const {
        std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(Conninfo().c_str()), PQfinish);
        if (PQstatus(c.get()) != CONNECTION_OK) {
            throw std::runtime_error(std::string("admin connection: ") + PQerrorMessage(c.get()));
        }
        std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(c.get(), sql.c_str()), PQclear);
        auto status = PQresultStatus(r.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
        }
        std::vector<std::string> out;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            out.emplace_back(PQgetisnull(r.get(), i, 0) ? "" : PQgetvalue(r.get(), i, 0));
        }
        return out;
    }

    // The text of a plain dump of the database.
    std::string Dump() const {
        const std::string out = dir_ + "/dump.sql";
        run("PGPASSWORD=" + std::string(kPassword) + " " + bin("pg_dump") + " -h " + dir_ +
            " -p 5432 -U vesk postgres > " + out);
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static std::string bin(const char* name) { return std::string(kPostgresBin) + "/" + name; }
    void run(const std::string& command) const {
        if (std::system(command.c_str()) != 0) {
            std::ifstream log(dir_ + "/initdb.log");
            throw std::runtime_error("failed: " + command + "\n" +
                                     std::string(std::istreambuf_iterator<char>(log), {}));
        }
    }

    std::string dir_;
    std::string as_;
};

}  // namespace vesk::state::testing
