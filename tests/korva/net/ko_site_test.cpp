#include "korva/net/ko_site.h"

#include <gtest/gtest.h>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"
#include "tests/korva/net/ko_http_test_support.h"

namespace {

using httptest::U;

TEST(SiteTest, ParseReadsStringMembersIgnoringNameCase) {
    KoJsonObject* o = KoJsonFactory::CreateObject();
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

    o->SetAttr(u"SiteStatus", u"Elsewhere");
    s = KoSite::Parse(o);
    EXPECT_EQ(s->GetStatus(), KoSiteStatus::Local);
    KoSite::Recycle(&s);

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
    KoSite a(u"Example.org", nullptr, nullptr, KoSiteStatus::Local, nullptr);
    KoSite b(u"example.org", nullptr, nullptr, KoSiteStatus::Remote, nullptr);
    KoSite c(u"example.org", nullptr, nullptr, KoSiteStatus::Local, nullptr);
    KoSiteList list;
    EXPECT_TRUE(list.Push(&a));
    EXPECT_TRUE(list.Push(&b));
    EXPECT_FALSE(list.Push(&c));
    EXPECT_EQ(list.Count(), 2);
    KoString host(u"example.org");
    EXPECT_EQ(list.GetSiteByHost(&host), &b);
    KoString missing(u"EXAMPLE.ORG");
    EXPECT_EQ(list.GetSiteByHost(&missing), nullptr);
    EXPECT_EQ(list.Pop(), &b);
}

}  // namespace
