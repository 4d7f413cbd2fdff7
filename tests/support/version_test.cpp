/*
 * Pins the rules for text that arrives from outside: which version strings parse, how two versions
 * rank, which links are accepted and how UTF-8 is cut and checked. Most of it is tables fed to
 * parameterized tests, where a row holds an input and its exact result, so a new rule usually
 * means a new row. The limits are tested from both sides, with one value that just fits and one
 * that is a step too large. The built-in addresses go through the same link check as the rows.
 */
#include <gtest/gtest.h>

#include "support/endpoints.h"
#include "support/version.h"

namespace {

// For a refused text the numbers are expected to be 0 and the prerelease flag false, so a failed
// parse must not leave half-read parts behind.
struct SemVerCase {
    std::string text;
    bool valid;
    int major, minor, patch;
    bool prerelease;
};

class ParseSemVer : public testing::TestWithParam<SemVerCase> {};

TEST_P(ParseSemVer, AcceptsOnlyBoundedVersions) {
    const auto& c = GetParam();
    const vtl::SemVer v = vtl::parseSemVer(c.text);
    EXPECT_EQ(v.valid, c.valid) << "'" << c.text << "'";
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.prerelease, c.prerelease);
}

// Missing parts count as 0, surrounding blanks and one leading v are dropped, and a build suffix
// is no prerelease. A part may reach 9999, judged by value: 0009999 passes, 10000 does not. The
// whole text may have 32 bytes: "1.0.0-" takes 6, so 26 more letters fit and 27 do not.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseSemVer,
    testing::Values(SemVerCase{"1", true, 1, 0, 0, false}, SemVerCase{"0.2.1", true, 0, 2, 1, false},
                    SemVerCase{"V1.2", true, 1, 2, 0, false}, SemVerCase{"10.0.3-beta.2", true, 10, 0, 3, true},
                    SemVerCase{"1.2.3+build7", true, 1, 2, 3, false}, SemVerCase{" \t0.2.1\r\n", true, 0, 2, 1, false},
                    SemVerCase{"0009999.9999.9999", true, 9999, 9999, 9999, false},
                    SemVerCase{"", false, 0, 0, 0, false}, SemVerCase{"v", false, 0, 0, 0, false},
                    SemVerCase{"1.2.3.4", false, 0, 0, 0, false}, SemVerCase{"1.x", false, 0, 0, 0, false},
                    SemVerCase{"1.", false, 0, 0, 0, false}, SemVerCase{"10000", false, 0, 0, 0, false},
                    SemVerCase{"1.10000", false, 0, 0, 0, false}, SemVerCase{"1.2-", false, 0, 0, 0, false},
                    SemVerCase{"1.2.3-rc_1", false, 0, 0, 0, false}, SemVerCase{"vv1", false, 0, 0, 0, false},
                    SemVerCase{"-1", false, 0, 0, 0, false},
                    SemVerCase{"1.0.0-" + std::string(26, 'a'), true, 1, 0, 0, true},  // 32 bytes
                    SemVerCase{"1.0.0-" + std::string(27, 'a'), false, 0, 0, 0, false}));

struct CompareCase {
    const char* a;
    const char* b;
    // Compared exactly, so the function must return -1, 0 or 1 and not just a value of the right
    // sign.
    int expected;
};

class CompareVersions : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersions, OrdersByNumbersThenPrerelease) {
    EXPECT_EQ(vtl::compareVersions(GetParam().a, GetParam().b), GetParam().expected);
    // Swapping the arguments must flip the sign, which tests each row in both directions without a
    // second entry.
    EXPECT_EQ(vtl::compareVersions(GetParam().b, GetParam().a), -GetParam().expected);
}

// Parts compare as numbers: 0.10.0 beats 0.9.9, though as text it would lose. Two prereleases of
// one version tie whatever their labels, so alpha against beta gives 0. Text that does not parse
// also gives 0, so it never ranks as newer.
INSTANTIATE_TEST_SUITE_P(Pairs, CompareVersions,
                         testing::Values(CompareCase{"0.2.1", "0.2.1-beta", 1}, CompareCase{"1.0", "1.0.0", 0},
                                         CompareCase{"1.0.0+abc", "1.0.0", 0},
                                         CompareCase{"1.0.0-alpha", "1.0.0-beta", 0}, CompareCase{"0.10.0", "0.9.9", 1},
                                         CompareCase{"2", "1.99.99", 1}, CompareCase{"0.2.2", "0.2.10", -1},
                                         CompareCase{"junk", "0.2.1", 0}));

struct UrlCase {
    std::string url;
    bool safe;
};

// Found by GoogleTest through the argument's namespace. Without it a failing row would be shown as
// the struct's raw bytes; PrintToString also escapes the control and non-ASCII characters some
// rows contain.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << testing::PrintToString(c.url); }

class SafeUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(SafeUrl, AllowsOnlyListedHostsOverTls) {
    EXPECT_EQ(vtl::isSafeVeltraneUrl(GetParam().url), GetParam().safe) << GetParam().url;
}

// The host must match a listed name in full, in upper or lower case, while the scheme has to be
// lower-case https. A port or a user part is refused. The longest link has 512 bytes: the prefix
// takes 21, so 491 letters fit and 492 do not. A percent sign needs two hex digits after it, and a
// second # is refused.
INSTANTIATE_TEST_SUITE_P(
    Links, SafeUrl,
    testing::Values(
        UrlCase{"https://www.veltrane.com/align/download", true}, UrlCase{"https://veltrane.cn", true},
        UrlCase{"https://DOWNLOAD.Veltrane.CN/x", true}, UrlCase{"https://veltrane.com?x=1", true},
        UrlCase{"https://veltrane.com#top", true}, UrlCase{"http://www.veltrane.com/", false},
        UrlCase{"HTTPS://www.veltrane.com/", false}, UrlCase{"https://www.veltrane.com:8443/", false},
        UrlCase{"https://user@www.veltrane.com/", false}, UrlCase{"https://www.veltrane.com@evil.example/", false},
        UrlCase{"https://evil.example/www.veltrane.com", false}, UrlCase{"https://a.www.veltrane.com/", false},
        UrlCase{"https://veltrane.com.evil/", false}, UrlCase{"https://www.veltrane.com\\@evil.example/", false},
        UrlCase{"https:///path", false}, UrlCase{"https://www.veltrane.com/a b", false},
        UrlCase{"https://www.veltrane.com/\xe4\xb8\xad", false}, UrlCase{"https://www.veltrane.com/\n", false},
        UrlCase{"https://", false}, UrlCase{"https://veltrane.com/" + std::string(491, 'a'), true},  // 512 bytes
        UrlCase{"https://veltrane.com/" + std::string(492, 'a'), false},
        // Paths, queries, fragments and escapes of real download pages.
        UrlCase{"https://download.veltrane.cn/align/0.3.0/Veltrane_Align-0.3.0.deb", true},
        UrlCase{"https://www.veltrane.com/align/download?os=linux#notes", true},
        UrlCase{"https://www.veltrane.com/align/%E4%B8%AD%20a%2f", true},
        UrlCase{"https://veltrane.com/~u/a_b-c.d!*+,=:@/x?y=/z?#f/?", true},
        // Nothing a shell would act on, nothing outside the grammar, no broken escape.
        UrlCase{"https://www.veltrane.com/$(touch${IFS}pwned)", false}, UrlCase{"https://www.veltrane.com/`id`", false},
        UrlCase{"https://www.veltrane.com/x\";id;\"", false}, UrlCase{"https://www.veltrane.com/?a=1&b=2", false},
        UrlCase{"https://www.veltrane.com/a|b", false}, UrlCase{"https://www.veltrane.com/%", false},
        UrlCase{"https://www.veltrane.com/%2", false}, UrlCase{"https://www.veltrane.com/%2G", false},
        UrlCase{"https://www.veltrane.com/%zz", false}, UrlCase{"https://www.veltrane.com/a#b#c", false},
        UrlCase{"https://www.veltrane.com/a[1]", false}));

TEST(LinkCharacters, RefusesShellAndNonUrlCharactersAnywhereAfterTheHost) {
    // The zero byte is appended separately because inside the literal it would end the string.
    const std::string refused = std::string("\"'`$\\;|&<>() \t\x7f[]{}^") + '\0';
    for (const char c : refused)
        for (const char* where :
             {"https://www.veltrane.com/", "https://www.veltrane.com/a?q=", "https://veltrane.cn/a#"}) {
            // The x keeps the tested character away from the end, so it cannot be missed by
            // trimming or by a check of the last byte alone. The three prefixes place it in the
            // path, the query and the fragment.
            EXPECT_FALSE(vtl::isSafeVeltraneUrl(where + std::string(1, c) + "x"))
                << where << " + 0x" << std::hex << int(static_cast<unsigned char>(c));
        }
}

TEST(Endpoints, BuiltInAddressesPassTheLinkCheck) {
    for (std::string_view url : vtl::endpoints::kManifestUrls) {
        EXPECT_TRUE(vtl::isSafeVeltraneUrl(std::string(url))) << url;
        // The hosts differ but the path must be the same on each.
        EXPECT_TRUE(url.ends_with("/manifests/plugins/align.json")) << url;
    }
    EXPECT_TRUE(vtl::isSafeVeltraneUrl(std::string(vtl::endpoints::kDownloadPage)));
}

TEST(TruncateUtf8, NeverSplitsACharacter) {
    const std::string zh = "中文字";  // three bytes each
    EXPECT_EQ(vtl::truncateUtf8(zh, 9), zh);
    // Eight bytes hold two characters of three; the third would need nine, so the cut falls back
    // to six. With a limit of 2 not even the first fits and the result is empty.
    EXPECT_EQ(vtl::truncateUtf8(zh, 8), "中文");
    EXPECT_EQ(vtl::truncateUtf8(zh, 6), "中文");
    EXPECT_EQ(vtl::truncateUtf8(zh, 2), "");
    EXPECT_EQ(vtl::truncateUtf8("abc", 2), "ab");
}

TEST(ValidUtf8, RejectsBrokenSequences) {
    EXPECT_TRUE(vtl::isValidUtf8("a中\xf0\x9f\x98\x80"));
    // In order: a character cut short, a lone continuation byte, an overlong form, an encoded
    // surrogate, a code point above U+10FFFF and a byte that never occurs in UTF-8.
    for (const char* bad : {"\xe4\xb8", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
        EXPECT_FALSE(vtl::isValidUtf8(bad)) << testing::PrintToString(bad);
}

}  // namespace
