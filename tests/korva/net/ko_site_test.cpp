/*
 * Tests how a site is built from a JSON object and how a list of sites is kept and searched by
 * host. Parsing matches member names in any letter case, but the list compares hosts exactly and
 * refuses a second site with the same host. The list is also searched from several threads while
 * another changes it, and a lookup may then give the right site or none.
 */
#include "korva/net/ko_site.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "tests/korva/net/ko_http_test_support.h"

namespace {

using httptest::U;

TEST(SiteTest, ParseReadsStringMembersIgnoringNameCase) {
    KoJsonObject* o = KoJsonFactory::CreateObject();
    // The blanks around the host must be trimmed, or lookups by host would miss the site.
    o->SetAttr(u"host", u"  example.org ");
    o->SetAttr(u"SiteStatus", u"redirect302");
    o->SetAttr(u"PHYLOCATION", u"/srv/www");
    o->SetAttr(u"Location", u"http://x/");
    o->SetAttr(u"IndexPage", u"index.html");
    o->SetAttr(u"Other", u"ignored");
    KoSite* s = KoSite::Parse(o);
    EXPECT_EQ(U(s->GetHost()), u"example.org");
    EXPECT_EQ(s->GetStatus(), KoSiteStatus::Redirect302);
    EXPECT_EQ(U(s->GetPhyLocation()), u"/srv/www");
    EXPECT_EQ(U(s->GetLocation()), u"http://x/");
    EXPECT_EQ(U(s->GetIndex()), u"index.html");
    KoSite::Recycle(&s);
    EXPECT_EQ(s, nullptr);

    // An unknown status word is no error; the site falls back to Local.
    o->SetAttr(u"SiteStatus", u"Elsewhere");
    s = KoSite::Parse(o);
    EXPECT_EQ(s->GetStatus(), KoSiteStatus::Local);
    KoSite::Recycle(&s);

    // One member that is not text makes Parse throw, whereas the text member Other, equally
    // without a getter here, was simply passed over.
    o->SetAttr(u"Port", 80);
    bool threw = false;
    try {
        KoSite::Parse(o);
    } catch (KoException* e) {
        threw = U(e->GetMsg()).find(u"传入的Json存在非纯字符串KeyValue") == 0;
        KoExceptionFactory::Recycle(&e);
    }
    EXPECT_TRUE(threw);
    KoJsonFactory::Recycle(&o);
}

TEST(SiteTest, ListHostsRespectCase) {
    // The sites live on the stack and are declared before the list, so they are destroyed after it
    // and its pointers stay valid.
    KoSite a(u"Example.org", nullptr, nullptr, KoSiteStatus::Local, nullptr);
    KoSite b(u"example.org", nullptr, nullptr, KoSiteStatus::Remote, nullptr);
    KoSite c(u"example.org", nullptr, nullptr, KoSiteStatus::Local, nullptr);
    KoSiteList list;
    EXPECT_TRUE(list.Push(&a));
    EXPECT_TRUE(list.Push(&b));
    // Refused because of the host alone; the different status makes no difference.
    EXPECT_FALSE(list.Push(&c));
    // Through the base class the same check holds, and what is no site is refused.
    KoObject* sameHost = &c;
    KoString notASite(u"x");
    KoObject* other = &notASite;
    KoObjectCollection* base = &list;
    EXPECT_FALSE(base->Push(sameHost));
    EXPECT_FALSE(base->Push(other));
    EXPECT_EQ(list.Count(), 2);
    KoString host(u"example.org");
    EXPECT_EQ(list.GetSiteByHost(&host), &b);
    KoString missing(u"EXAMPLE.ORG");
    EXPECT_EQ(list.GetSiteByHost(&missing), nullptr);
    EXPECT_EQ(list.Pop(), &b);
}

// Lookups on three threads, and the list's size on a fourth, while a fifth changes the list
// in every way it can be changed.
TEST(SiteTest, LookupsBesideChangesSeeAWholeList) {
    constexpr int Hosts = 8;
    // Separate allocations keep every site at a fixed address, and being declared before the lists
    // and threads they outlive both.
    std::vector<std::unique_ptr<KoSite>> sites;
    for (int i = 0; i < Hosts; i++) {
        std::u16string host = u"h" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        sites.push_back(
            std::make_unique<KoSite>(host.c_str(), nullptr, nullptr, KoSiteStatus::Local, nullptr));
    }
    KoSiteList list;
    KoSiteList spare;
    spare.Push(sites[0].get());
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++) {
        readers.emplace_back([&, r] {
            KoString host(sites[r]->GetHost());
            // Counted so that the changes begin only once all four readers are running; otherwise
            // the rounds could be over before any lookup overlapped them.
            started++;
            while (!done) {
                try {
                    if (r == 3) {
                        list.GetMemorySize();
                        continue;
                    }
                    KoSite* s = list.GetSiteByHost(&host);
                    // Null is a correct answer, as the site may be out of the list at that moment.
                    // Only a site with another host is a failure.
                    if (s && s != sites[r].get()) failures++;
                } catch (KoException* e) {
                    KoExceptionFactory::Recycle(&e);
                    failures++;
                }
            }
        });
    }
    while (started < 4) std::this_thread::yield();
    // Each round pushes eight sites, removes h1 and then the first element, h0, overwrites the new
    // first one, appends the spare list and clears. The KoObject casts choose the base-class
    // overloads, and the KoInt64 cast keeps the literal 0 from being taken as a null pointer.
    for (int round = 0; round < 20000; round++) {
        for (auto& s : sites) list.Push(static_cast<KoObject*>(s.get()));
        list.RemoveElement(static_cast<KoObject*>(sites[1].get()));
        list.RemoveElement(static_cast<KoInt64>(0));
        list.SetElement(0, sites[round % Hosts].get());
        list.Append(&spare);
        list.Clear();
    }
    // The flag has to be set before joining, as the readers loop until they see it. After the
    // joins no thread can still add to the failure count.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
