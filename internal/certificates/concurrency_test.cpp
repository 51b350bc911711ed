#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/certificates/certificates.hpp"
#include "internal/certificates/test_support.hpp"
#include "internal/files/files.hpp"

namespace vesk::certificates {
namespace {

class StoreConcurrency : public testing::ScratchDir {};

// Handshakes look records up while several threads add records, each asking to be told once its
// record is on disk, and another thread reads the file. Every lookup sees a whole record, every
// read of the file finds a complete store, the file's versions only grow, and each callback
// finds its record in the newest write.
TEST_F(StoreConcurrency, LookupsBurstsOfAddCertAndFileReadsTogether) {
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 30;
    const std::string file = path("certs.json");
    const CertificateWrapper model = testing::makeRecord("model.example");
    auto domainOf = [](int writer, int i) {
        return "w" + std::to_string(writer) + "-" + std::to_string(i) + ".example";
    };

    // The domains of each write, in order; since records are only added, each version holds
    // every record of the one before it.
    std::mutex writesLock;
    std::vector<std::set<std::string>> writes;
    std::atomic<int> badWrites{0};
    StoreWriter recording = [&](const std::string& p, std::string_view data) {
        auto store = DecodeStore(data);
        std::set<std::string> domains;
        if (store) {
            for (const CertificateWrapper& w : store->Certificates) domains.insert(w.Domain);
        } else {
            ++badWrites;
        }
        auto result = files::WriteFileAtomic(p, data);
        std::lock_guard lock(writesLock);
        if (!writes.empty() && !std::includes(domains.begin(), domains.end(), writes.back().begin(),
                                              writes.back().end())) {
            ++badWrites;
        }
        writes.push_back(std::move(domains));
        return result;
    };

    CertificatesCache cache(std::make_shared<CertificateWrapper>(testing::makeRecord("pages")), {},
                            recording);
    cache.FlushToDisk(file);

    std::mutex doneLock;
    std::condition_variable doneChanged;
    int callbacks = 0;
    std::atomic<int> missingOnDisk{0};
    auto writtenFor = [&](std::string domain) {
        return [&, domain = std::move(domain)] {
            {
                std::lock_guard lock(writesLock);
                if (writes.empty() || !writes.back().contains(domain)) ++missingOnDisk;
            }
            std::lock_guard lock(doneLock);
            ++callbacks;
            doneChanged.notify_all();
        };
    };

    std::atomic<bool> done{false};
    std::atomic<int> badLookups{0};
    std::atomic<int> badLoads{0};
    std::atomic<int> hits{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            int i = t;
            while (!done.load()) {
                const std::string d = domainOf(i % kWriters, (i / kWriters) % kPerWriter);
                ++i;
                CertificateRecord rec = cache.Lookup(d);
                if (cache.FallbackCertificate->TlsCertificate->Empty()) ++badLookups;
                if (!rec) continue;
                ++hits;
                if (rec->Domain != d || rec->CertificateUrl != "https://ca.example/" + d ||
                    !rec->TlsCertificate || rec->TlsCertificate->Empty()) {
                    ++badLookups;
                }
            }
        });
    }
    std::thread fileReader([&] {
        while (!done.load()) {
            if (!CertificateCacheFromFile(file)) ++badLoads;
        }
    });

    std::vector<std::thread> adders;
    for (int w = 0; w < kWriters; ++w) {
        adders.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                CertificateWrapper rec = model;
                rec.Domain = domainOf(w, i);
                rec.CertificateUrl = "https://ca.example/" + rec.Domain;
                // An added record is there for lookups at once, before any write.
                std::string domain = rec.Domain;
                cache.AddCert(std::move(rec), file, writtenFor(domain));
                if (!cache.Lookup(domain)) ++badLookups;
            }
        });
    }
    for (auto& t : adders) t.join();
    {
        std::unique_lock lock(doneLock);
        doneChanged.wait(lock, [&] { return callbacks == kWriters * kPerWriter; });
    }
    done = true;
    for (auto& t : readers) t.join();
    fileReader.join();

    EXPECT_EQ(badLookups.load(), 0);
    EXPECT_EQ(badLoads.load(), 0);
    EXPECT_EQ(badWrites.load(), 0);
    EXPECT_EQ(missingOnDisk.load(), 0);
    EXPECT_GT(hits.load(), 0);

    // The file ends up showing exactly the store's final state.
    auto loaded = CertificateCacheFromFile(file);
    ASSERT_TRUE(loaded.has_value());
    auto onDisk = (*loaded)->Snapshot();
    auto inMemory = cache.Snapshot();
    ASSERT_EQ(inMemory->size(), static_cast<size_t>(kWriters * kPerWriter));
    ASSERT_EQ(onDisk->size(), inMemory->size());
    for (const auto& [domain, rec] : *inMemory) {
        SCOPED_TRACE(domain);
        testing::expectSameRecord(*onDisk->at(domain), *rec);
    }
    EXPECT_EQ(entries(), 1u);  // no temporary files left behind
}

}  // namespace
}  // namespace vesk::certificates
