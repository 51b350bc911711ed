#pragma once

// A DNS backend for tests: scripted answers, no network.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/dns/resolver.hpp"

namespace vesk::dns::testing {

// Answers from a table; records what was asked. Answers come back in the order the types were
// asked unless `arrival` for the name says otherwise. A name without an answer is no such host,
// as told by "127.0.0.1:53". For one thread at a time.
class FakeBackend : public Backend {
public:
    ResolverConfig config;
    std::map<std::pair<std::string, QueryType>, Answer> answers;
    std::map<std::string, std::vector<QueryType>> arrival;
    std::map<std::string, std::string> hosts;  // name -> first name of its line
    std::vector<std::string> sent;             // "NAME TYPE" per query
    std::vector<std::string> hostsAsked;

    const ResolverConfig& Config() const override { return config; }

    asio::awaitable<std::vector<Answer>> Query(std::string name,
                                               std::vector<QueryType> types) override {
        for (QueryType type : types) sent.push_back(name + " " + typeName(type));
        if (auto it = arrival.find(name); it != arrival.end() && types.size() > 1) {
            types = it->second;
        }
        std::vector<Answer> out;
        for (QueryType type : types) {
            auto it = answers.find({name, type});
            if (it != answers.end()) {
                out.push_back(it->second);
            } else {
                Answer nx;
                nx.type = type;
                nx.outcome = Outcome::NameError;
                nx.server = "127.0.0.1:53";
                out.push_back(nx);
            }
        }
        co_return out;
    }

    asio::awaitable<std::optional<std::string>> HostsLookup(std::string name) override {
        hostsAsked.push_back(name);
        auto it = hosts.find(name);
        if (it == hosts.end()) co_return std::nullopt;
        co_return it->second;
    }

    void Address(const std::string& name, QueryType type, std::vector<Record> records) {
        Answer a;
        a.type = type;
        a.outcome = Outcome::Answered;
        a.server = "127.0.0.1:53";
        a.records = std::move(records);
        answers[{name, type}] = a;
    }
    void Alias(const std::string& name, const std::string& target) {
        Address(name, QueryType::CNAME, {{name, 5, target}});
    }
    void Fails(const std::string& name, QueryType type, Outcome outcome,
               std::string server = "127.0.0.1:53") {
        Answer a;
        a.type = type;
        a.outcome = outcome;
        a.server = std::move(server);
        answers[{name, type}] = a;
    }
    void Texts(const std::string& name, std::vector<std::string> texts) {
        Answer a;
        a.type = QueryType::TXT;
        a.outcome = Outcome::Answered;
        a.server = "127.0.0.1:53";
        a.texts = std::move(texts);
        answers[{name, QueryType::TXT}] = a;
    }

    static std::string typeName(QueryType type) {
        switch (type) {
            case QueryType::A:
                return "A";
            case QueryType::AAAA:
                return "AAAA";
            case QueryType::CNAME:
                return "CNAME";
            case QueryType::TXT:
                return "TXT";
        }
        return "?";
    }
};

}  // namespace vesk::dns::testing
