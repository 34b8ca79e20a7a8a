// The state files: indented text, defaults and the reading rules.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "shared_contracts/json_reader.hpp"
#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/persisted_records.hpp"

using namespace shared_contracts;

// The indented form uses two spaces a level, keeps an empty list on one line and ends without a
// line break. The compact form has the same keys in the same order, so adding or reordering a
// field changes both texts.
TEST(PersistedRecords, DefaultSettingsFileText) {
    EXPECT_EQ(to_pretty_json(SettingsState{}),
              "{\n"
              "  \"theme\": \"Dark\",\n"
              "  \"ui_font_size\": \"Medium\",\n"
              "  \"editor_font_size\": \"Small\",\n"
              "  \"auto_fetch_enabled\": true,\n"
              "  \"desktop_notifications_enabled\": false,\n"
              "  \"authenticated_accounts\": []\n"
              "}");
    EXPECT_EQ(to_json(SettingsState{}),
              R"({"theme":"Dark","ui_font_size":"Medium","editor_font_size":"Small","auto_fetch_enabled":true,"desktop_notifications_enabled":false,"authenticated_accounts":[]})");
}

TEST(PersistedRecords, IndentedFilesTable) {
    // Just the accounts are set, so the other lines of the expected text are the defaults from the
    // test above. Both entries share a host, which shows that accounts are kept as a list and are
    // not merged by host.
    SettingsState settings;
    settings.authenticated_accounts = {{"github.com", "octo"}, {"github.com", "cat"}};
    // 400.0 checks that a whole number of type double keeps its fraction part in the file, while
    // the integer last_opened is written without one and may be negative.
    WorkspaceState workspace{{{"left", 400.0}, {"right", 0.25}}, {{"/r/a", 1700000000}, {"/r/\"q\"", -1}}};
    AuthorProfiles authors{{"github", "octo", std::nullopt, {"o@x.com", "o2@x.com"}, "https://a/o.png"},
                           {"github", "cat", "Cat", {}, ""}};
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"accounts", to_pretty_json(settings),
         "{\n  \"theme\": \"Dark\",\n  \"ui_font_size\": \"Medium\",\n  \"editor_font_size\": \"Small\",\n"
         "  \"auto_fetch_enabled\": true,\n  \"desktop_notifications_enabled\": false,\n"
         "  \"authenticated_accounts\": [\n    {\n      \"host\": \"github.com\",\n      \"username\": \"octo\"\n    },\n"
         "    {\n      \"host\": \"github.com\",\n      \"username\": \"cat\"\n    }\n  ]\n}"},
        {"workspace", to_pretty_json(workspace),
         "{\n  \"panel_sizes\": {\n    \"left\": 400.0,\n    \"right\": 0.25\n  },\n  \"repositories\": [\n"
         "    {\n      \"path\": \"/r/a\",\n      \"last_opened\": 1700000000\n    },\n"
         "    {\n      \"path\": \"/r/\\\"q\\\"\",\n      \"last_opened\": -1\n    }\n  ]\n}"},
        {"empty workspace", to_pretty_json(WorkspaceState{}), "{\n  \"panel_sizes\": {},\n  \"repositories\": []\n}"},
        {"authors", to_pretty_json(authors),
         "[\n  {\n    \"provider\": \"github\",\n    \"login\": \"octo\",\n    \"name\": null,\n    \"emails\": [\n"
         "      \"o@x.com\",\n      \"o2@x.com\"\n    ],\n    \"avatar_url\": \"https://a/o.png\"\n  },\n"
         "  {\n    \"provider\": \"github\",\n    \"login\": \"cat\",\n    \"name\": \"Cat\",\n    \"emails\": [],\n"
         "    \"avatar_url\": \"\"\n  }\n]"},
        {"no authors", to_pretty_json(AuthorProfiles{}), "[]"},
        {"escapes", to_pretty_json(AuthenticatedAccount{"a/b", "\b\f\n\r\t\x1f"}),
         "{\n  \"host\": \"a/b\",\n  \"username\": \"\\b\\f\\n\\r\\t\\u001f\"\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(PersistedRecords, FilesReadBackToTheSameRecords) {
    // 0.1 and 1e-6 have no exact binary form, so the equality below holds only if the writer
    // prints enough digits for the reader to arrive at the same double.
    WorkspaceState workspace{{{"left", 400.0}, {"mid", 1e-6}, {"right", 0.1}}, {{"/r/a", 1700000000}}};
    auto w = read_json_text<WorkspaceState>(to_pretty_json(workspace));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(*w, workspace);
    // The absent name goes out as null and must come back absent, not as an empty string.
    AuthorProfiles authors{{"github", "octo", std::nullopt, {"o@x.com"}, "u"}};
    auto a = read_json_text<AuthorProfiles>(to_pretty_json(authors));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, authors);
}

TEST(PersistedRecords, ReadingRules) {
    // An extra key is dropped at the next save.
    auto s = read_json_text<SettingsState>(
        R"({"theme":"Light","future":{"x":[1]},"ui_font_size":"Large","editor_font_size":"Small","auto_fetch_enabled":false,"desktop_notifications_enabled":true,"authenticated_accounts":[]}  )"
        "\n");
    // The text ends with two spaces and a line break, so white space after the root value has to
    // be accepted.
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->theme, "Light");
    EXPECT_EQ(to_json(*s).find("future"), std::string::npos);

    // A profile without a name reads absent and is written back as null.
    auto a = read_json_text<AuthorProfiles>(R"([{"provider":"github","login":"o","emails":[],"avatar_url":""}])");
    // Leaving out name is allowed because the field is optional. A required field such as
    // authenticated_accounts gives a missing field error instead, as the error table shows.
    ASSERT_TRUE(a) << a.error();
    EXPECT_FALSE((*a)[0].name.has_value());
    EXPECT_NE(to_pretty_json(*a).find("\"name\": null"), std::string::npos);

    // 400 reads as a double and is written 400.0; a repeated panel keeps the later number.
    auto w = read_json_text<WorkspaceState>(R"({"panel_sizes":{"p":400,"q":1,"p":250.5},"repositories":[]})");
    ASSERT_TRUE(w) << w.error();
    // panel_sizes is a map, where a repeated key replaces the earlier value: 400 gives way to
    // 250.5. A repeated field of a record, such as theme, is an error.
    EXPECT_EQ(w->panel_sizes.at("p"), 250.5);
    EXPECT_NE(to_pretty_json(*w).find("\"q\": 1.0"), std::string::npos);

    // The array form of a record.
    auto arr = read_json_text<SettingsState>(R"(["Dark","Medium","Small",true,false,[["h","u"]]])");
    // Values are matched to fields by position, in the order in which they are written: Dark is
    // the theme, Medium the interface size, Small the editor size. The same holds for nested
    // records, so ["h","u"] becomes host h and username u.
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->authenticated_accounts, (std::vector<AuthenticatedAccount>{{"h", "u"}}));

    // The IPC "state" argument follows the same rules.
    auto ipc = read_json<WorkspaceState>(boost::json::parse(R"({"repositories":[],"panel_sizes":{}})"));
    // This value was already parsed, so it goes through read_json and not read_json_text. Its keys
    // stand in the reverse of the written order, which must make no difference.
    ASSERT_TRUE(ipc);
}

TEST(PersistedRecords, ReadErrorsTable) {
    // Holds the four fields between theme and the accounts, with no comma at either end, so each
    // row supplies its own. The first row closes the object straight after it, which is what
    // leaves the accounts out.
    const std::string settings_tail =
        R"("ui_font_size":"M","editor_font_size":"S","auto_fetch_enabled":true,"desktop_notifications_enabled":false)";
    struct Case {
        std::string name;
        std::string error;
        std::string expected_prefix;
    };
    // A successful read becomes the marker <read>, so that the table can hold plain strings and
    // the loop can tell success from an error.
    auto settings_error = [](std::string text) {
        auto r = read_json_text<SettingsState>(text);
        return r ? std::string("<read>") : r.error();
    };
    auto workspace_error = [](std::string text) {
        auto r = read_json_text<WorkspaceState>(text);
        return r ? std::string("<read>") : r.error();
    };
    auto authors_error = [](std::string text) {
        auto r = read_json_text<AuthorProfiles>(text);
        return r ? std::string("<read>") : r.error();
    };
    // Numbers are not converted between kinds: 1.5 and "123" are both refused as i64.
    // 9223372036854775808 is one more than the largest signed 64-bit integer, so it has the right
    // kind and is reported as an invalid value, not an invalid type. 1e400 is beyond the largest
    // double, about 1.8e308, and must fail instead of turning into infinity. The rows for trailing
    // text stop before the column number, so that number is not checked.
    const Case cases[] = {
        {"accounts missing", settings_error(R"({"theme":"Dark",)" + settings_tail + "}"), "missing field `authenticated_accounts`"},
        {"theme twice", settings_error(R"({"theme":"Dark","theme":"Light",)" + settings_tail + R"(,"authenticated_accounts":[]})"),
         "duplicate field `theme`"},
        {"account field twice", settings_error(R"({"theme":"Dark",)" + settings_tail + R"(,"authenticated_accounts":[{"host":"h","host":"i","username":"u"}]})"),
         "duplicate field `host`"},
        {"last_opened fraction", workspace_error(R"({"panel_sizes":{},"repositories":[{"path":"p","last_opened":1.5}]})"),
         "invalid type: floating point `1.5`, expected i64"},
        {"last_opened string", workspace_error(R"({"panel_sizes":{},"repositories":[{"path":"p","last_opened":"123"}]})"),
         "invalid type: string \"123\", expected i64"},
        {"last_opened too large", workspace_error(R"({"panel_sizes":{},"repositories":[{"path":"p","last_opened":9223372036854775808}]})"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"panel size text", workspace_error(R"({"panel_sizes":{"a":"1"},"repositories":[]})"), "invalid type: string \"1\", expected f64"},
        {"panel sizes list", workspace_error(R"({"panel_sizes":[],"repositories":[]})"), "invalid type: sequence, expected a map"},
        {"root not a record", settings_error("5"), "invalid type: integer `5`, expected struct SettingsState"},
        {"profile not a record", authors_error("[5]"), "invalid type: integer `5`, expected struct AuthorProfile"},
        {"authors not a list", authors_error("{}"), "invalid type: map, expected a sequence"},
        {"repository not a record", workspace_error(R"({"panel_sizes":{},"repositories":[true]})"),
         "invalid type: boolean `true`, expected struct PersistedRepository"},
        {"account not a record", settings_error(R"({"theme":"Dark",)" + settings_tail + R"(,"authenticated_accounts":["x"]})"),
         "invalid type: string \"x\", expected struct AuthenticatedAccount"},
        {"workspace not a record", workspace_error("null"), "invalid type: null, expected struct WorkspaceState"},
        {"trailing text", workspace_error(R"({"panel_sizes":{},"repositories":[]} x)"), "trailing characters at line 1 column"},
        {"two values", workspace_error(R"({"panel_sizes":{},"repositories":[]}{})"), "trailing characters at line 1 column"},
        {"panel size out of range", workspace_error(R"({"panel_sizes":{"a":1e400},"repositories":[]})"), "number out of range"},
        {"empty file", settings_error(""), ""},
        {"cut short", settings_error("{\n  \"theme\": "), ""},
    };
    for (const auto& c : cases) {
        // Needed for the last two rows: their expected prefix is empty and any text starts with
        // it, so this check alone proves that an empty or cut-off file is refused.
        EXPECT_NE(c.error, "<read>") << c.name;
        EXPECT_TRUE(c.error.starts_with(c.expected_prefix)) << c.name << ": " << c.error;
    }
}
