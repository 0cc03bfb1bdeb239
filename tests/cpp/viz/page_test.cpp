/*
 * Checks the pieces that produce the visualisation page. build_data_json serialises points into
 * JSON that can sit inside a script element. render_html puts that JSON and an escaped title into
 * the page template at its two markers. write_page and resolve_path deal with the file system and
 * report failures with the path and the system's reason. file_url turns a path into a
 * percent-encoded file URL.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "viz/data.hpp"
#include "viz/page.hpp"
#include "viz/page_file.hpp"

namespace korvane::viz {
namespace {

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    // The search restarts one character after each match, so overlapping occurrences are counted
    // too.
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The fixed fields cover the float cases the JSON layout must handle: a negative number, a tiny
// value printed as 1e-7, and NaN.
VizPoint point(double x, std::string cat, std::optional<std::string> label) {
    VizPoint p;
    p.x = x;
    p.y = 0.5;
    p.z = -2.0;
    p.r = 1e-7;
    p.theta = std::numeric_limits<double>::quiet_NaN();
    p.phi = 0.1;
    p.cat = std::move(cat);
    p.label = std::move(label);
    return p;
}

TEST(VizData, KeysInOrderWithTheJsonFloatLayout) {
    VizData data{0.25, {point(1.0, "a", "p\"0"), point(0.3, "b", std::nullopt)}};
    // The expected text shows the layout rules. Keys appear in a fixed order, whole numbers keep
    // ".0", NaN becomes null, an absent label is null, and quotes inside strings are
    // backslash-escaped.
    EXPECT_EQ(build_data_json(data),
              R"({"evr":0.25,"points":[)"
              R"({"x":1.0,"y":0.5,"z":-2.0,"r":1e-7,"theta":null,"phi":0.1,"cat":"a","label":"p\"0"},)"
              R"({"x":0.3,"y":0.5,"z":-2.0,"r":1e-7,"theta":null,"phi":0.1,"cat":"b","label":null}]})");
    EXPECT_EQ(build_data_json(VizData{1.0, {}}), R"({"evr":1.0,"points":[]})");
}

TEST(VizData, StringsCannotEndOrConfuseTheScriptElement) {
    const std::string label = "x</script><script>alert(1)</script><!--<script>";
    const std::string category = "</SCRIPT";
    const std::string text = build_data_json(VizData{0.5, {point(0.0, category, label)}});
    // Neither "</" nor "<!--" may appear in the output, because either could end or confuse the
    // surrounding script element.
    EXPECT_EQ(count_of(text, "</"), 0u);
    EXPECT_EQ(count_of(text, "<!--"), 0u);
    EXPECT_NE(text.find(R"("label":"x<\/script><script>alert(1)<\/script>\u003c!--<script>")"), std::string::npos);
    // Still the same strings to a JSON reader.
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    const json::Value& first = (*parsed->find("points")->as_array())[0];
    EXPECT_EQ(*first.find("label")->as_string(), label);
    EXPECT_EQ(*first.find("cat")->as_string(), category);
}

TEST(VizPage, TemplateHoldsEachMarkerOnce) {
    EXPECT_EQ(count_of(page_template(), kDataMarker), 1u);
    EXPECT_EQ(count_of(page_template(), kTitleMarker), 1u);
    EXPECT_NE(page_template().find("const D=/*__KORVANE_DATA__*/;"), std::string_view::npos);
    EXPECT_NE(page_template().find("<title>__KORVANE_TITLE__</title>"), std::string_view::npos);
}

TEST(VizPage, TitleIsEscapedAndInsertedTextIsNeverSearchedAgain) {
    // The single quotes pass through unchanged, while <, >, " and & are escaped.
    EXPECT_EQ(escape_html(R"(<b>"Tom" & 'Jerry'</b>)"), "&lt;b&gt;&quot;Tom&quot; &amp; 'Jerry'&lt;/b&gt;");
    // The data deliberately contains both marker strings. If they were replaced again, the size
    // check below would fail.
    const std::string data = R"({"evr":0.5,"points":[{"cat":"__KORVANE_TITLE__","label":"/*__KORVANE_DATA__*/"}]})";
    const std::string html = render_html(data, "</title><script>x()</script> __KORVANE_TITLE__");
    EXPECT_NE(html.find("const D=" + data + ";"), std::string::npos);
    EXPECT_NE(html.find("<title>&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt; __KORVANE_TITLE__</title>"),
              std::string::npos);
    EXPECT_EQ(count_of(html, "<title>"), 1u);
    EXPECT_EQ(count_of(html, "</title>"), 1u);
    // The length must equal the template minus both markers plus the inserted data and escaped
    // title, which rules out any extra substitution.
    EXPECT_EQ(html.size(), page_template().size() - kDataMarker.size() - kTitleMarker.size() + data.size() +
                               escape_html("</title><script>x()</script> __KORVANE_TITLE__").size());
}

// Each test gets a fresh temporary folder named from the run's random seed and the test name, and
// the folder is removed afterwards.
class VizFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("korvane_viz_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(VizFiles, WritesWholeFileAndTruncatesAnOldOne) {
    const std::string path = (dir_ / "page.html").string();
    { std::ofstream(path) << std::string(1000, 'x'); }
    ASSERT_TRUE(write_page(path, "<p>ünïcode</p>"));
    std::ifstream in(path, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    EXPECT_EQ(read.str(), "<p>ünïcode</p>");
}

TEST_F(VizFiles, FailuresNameThePathAndTheSystemReason) {
    const std::string missing = (dir_ / "no-such-dir" / "page.html").string();
    auto written = write_page(missing, "x");
    ASSERT_FALSE(written);
    // The failure text has the form "failed to write <path>: <system reason>", and resolve_path
    // uses its own prefix in the same way.
    EXPECT_EQ(written.error(), "failed to write " + missing + ": No such file or directory");
    auto resolved = resolve_path(missing);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "failed to resolve path: " + missing + ": No such file or directory");
}

TEST_F(VizFiles, OnlyRegularFilesAreWrittenAndNothingBlocks) {
    // A FIFO without a reader would block a plain open for writing until one came.
    const std::string fifo = (dir_ / "fifo.html").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto to_fifo = write_page(fifo, "x");
    ASSERT_FALSE(to_fifo);
    // The call has to come back at once with an error instead of waiting for a reader. No such
    // device or address is the system's text for that outcome.
    EXPECT_EQ(to_fifo.error(), "failed to write " + fifo + ": No such device or address");
    auto to_device = write_page("/dev/null", "x");
    ASSERT_FALSE(to_device);
    // /dev/null exists and can be opened, but it is refused because it is not a regular file.
    EXPECT_EQ(to_device.error(), "failed to write /dev/null: not a regular file");
    auto to_folder = write_page(dir_.string(), "x");
    ASSERT_FALSE(to_folder);
    EXPECT_EQ(to_folder.error(), "failed to write " + dir_.string() + ": Is a directory");
}

TEST_F(VizFiles, ResolvesRelativePathsAndSymbolicLinks) {
    const auto target = dir_ / "real.html";
    ASSERT_TRUE(write_page(target.string(), "x"));
    std::filesystem::create_symlink(target, dir_ / "link.html");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    auto resolved = resolve_path("link.html");
    // The working directory is restored before any assertion, so a failure cannot leave later
    // tests running in the deleted folder.
    std::filesystem::current_path(old);
    ASSERT_TRUE(resolved);
    // The link is followed through to the canonical path of its target.
    EXPECT_EQ(resolved.value(), std::filesystem::canonical(target).string());
}

TEST(VizUrl, PercentEncodesEverythingButPlainPathCharacters) {
    EXPECT_EQ(file_url("/tmp/a-b_c.d~/sphere_viz.html"), "file:///tmp/a-b_c.d~/sphere_viz.html");
    // The space, "#", "%" and "?" become %20, %23, %25 and %3F, while "/" stays as it is.
    EXPECT_EQ(file_url("/tmp/run #3/50% ?.html"), "file:///tmp/run%20%233/50%25%20%3F.html");
    // Non-ASCII characters are encoded byte by byte from UTF-8, so "é" becomes %C3%A9.
    EXPECT_EQ(file_url("/tmp/é"), "file:///tmp/%C3%A9");
}

}  // namespace
}  // namespace korvane::viz
