#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/certificates/certificates.hpp"
#include "internal/certificates/test_support.hpp"

namespace vesk::certificates {
namespace {

class StoreConcurrency : public testing::ScratchDir {};

// Handshakes look records up while others add them and rewrite the file: every lookup sees a
// whole record, and every read of the file on the way finds a complete store.
TEST_F(StoreConcurrency, LookupsAddCertAndFileReadsTogether) {
    const std::vector<std::string> domains = {"a.example", "b.example", "c.example", "d.example"};
    std::vector<CertificateWrapper> templates;
    for (const std::string& d : domains) templates.push_back(testing::makeRecord(d));
    const std::string file = path("certs.json");

    CertificatesCache cache(std::make_shared<CertificateWrapper>(testing::makeRecord("pages")));
    cache.FlushToDisk(file);

    constexpr int kRounds = 40;
    std::atomic<bool> done{false};
    std::atomic<int> badLookups{0};
    std::atomic<int> badLoads{0};
    std::atomic<int> hits{0};

    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            size_t i = static_cast<size_t>(t);
            while (!done.load()) {
                const std::string& d = domains[i++ % domains.size()];
                auto rec = cache.Lookup(d);
                if (cache.FallbackCertificate->TlsCertificate->Empty()) ++badLookups;
                if (!rec) continue;
                ++hits;
                // The URL names the domain and the round that wrote the record.
                if (rec->Domain != d || rec->CertificateUrl.rfind(d + "#", 0) != 0 ||
                    !rec->TlsCertificate || rec->TlsCertificate->Empty()) {
                    ++badLookups;
                }
            }
        });
    }
    std::thread fileReader([&] {
        while (!done.load()) {
            auto loaded = CertificateCacheFromFile(file);
            if (!loaded) ++badLoads;
        }
    });

    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                CertificateWrapper rec =
                    templates[static_cast<size_t>(round + w) % templates.size()];
                rec.CertificateUrl =
                    rec.Domain + "#" + std::to_string(w) + "-" + std::to_string(round);
                cache.AddCert(std::move(rec), file);
            }
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    for (auto& t : readers) t.join();
    fileReader.join();

    EXPECT_EQ(badLookups.load(), 0);
    EXPECT_EQ(badLoads.load(), 0);
    EXPECT_GT(hits.load(), 0);

    // The file ends up showing exactly the store's final state.
    auto loaded = CertificateCacheFromFile(file);
    ASSERT_TRUE(loaded.has_value());
    auto onDisk = (*loaded)->Snapshot();
    auto inMemory = cache.Snapshot();
    ASSERT_EQ(onDisk.size(), inMemory.size());
    for (const auto& [domain, rec] : inMemory) {
        SCOPED_TRACE(domain);
        testing::expectSameRecord(onDisk.at(domain), rec);
    }
    EXPECT_EQ(entries(), 1u);  // no temporary files left behind
}

}  // namespace
}  // namespace vesk::certificates
