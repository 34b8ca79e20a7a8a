// Reading the command argument records and UserAction from the page's JSON.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>

#include "shared_contracts/command_args.hpp"
#include "shared_contracts/json_reader.hpp"
#include "shared_contracts/operation_records.hpp"

using namespace shared_contracts;

namespace {
// A valid id of 40 hex digits; the table cuts it to 39 to get one that is just too short.
const std::string kOid = "0123456789abcdef0123456789abcdef01234567";

// Gives the reader's error text, or the marker <read> when reading succeeded. A row that is
// wrongly accepted then fails its comparison, instead of asking a successful result for an error
// it does not hold.
template <class T>
std::string error_of(std::string_view json) {
    // boost's parse throws on malformed text, so the inputs must be well-formed JSON that is wrong
    // just in its content.
    auto r = read_json<T>(boost::json::parse(json));
    return r ? std::string("<read>") : r.error();
}

// Dereferences without a check, which holds as long as kOid stays a valid id.
ObjectId oid() { return *ObjectId::from_hex(kOid); }
}  // namespace

// Compares complete error texts, so changing a message in the reader means changing its row here.
// The rows also fix which error is reported when there are several: a bad value is reported in the
// order of the document, so set_upstream comes before mode in "first bad key wins", while for an
// empty object PushArgs reports mode as missing.
TEST(ArgumentReader, MalformedInputTable) {
    struct Case {
        std::string name;
        // A callable, because every row reads into a type of its own; wrapping the call gives the
        // rows one common type, and the reading happens in the loop at the end.
        std::function<std::string()> run;
        std::string error;
    };
    // Records can also be given as arrays, by position. There the count must match, so ["t"] is
    // too short for CommitMessage although body may be left out of the object form. For integers,
    // "invalid value" means a whole number outside the range, such as 4294967296, one above the
    // largest u32. "Invalid type" means another kind of value: 2.0 and 1e2 arrive as floating
    // point and are refused although they are whole. 18446744073709551615 is the largest unsigned
    // 64-bit number and so still arrives as an integer.
    const Case cases[] = {
        // records
        {"title null", [] { return error_of<CommitMessage>(R"({"title":null})"); }, "invalid type: null, expected a string"},
        {"title missing", [] { return error_of<CommitMessage>(R"({"body":"b"})"); }, "missing field `title`"},
        {"record as number", [] { return error_of<CommitMessage>("5"); }, "invalid type: integer `5`, expected struct CommitMessage"},
        {"record as string", [] { return error_of<UndoCommitArgs>(R"("x")"); }, "invalid type: string \"x\", expected struct UndoCommitArgs"},
        {"record as null", [] { return error_of<CherryPickArgs>("null"); }, "invalid type: null, expected struct CherryPickArgs"},
        {"array too short", [] { return error_of<CommitMessage>(R"(["t"])"); }, "invalid length 1, expected struct CommitMessage with 2 elements"},
        {"array of one field empty", [] { return error_of<UndoCommitArgs>("[]"); }, "invalid length 0, expected struct UndoCommitArgs with 1 element"},
        {"array too long", [] { return error_of<CommitMessage>(R"(["t",null,1])"); }, "invalid length 3, expected fewer elements in array"},
        {"camelCase key only", [] { return error_of<CherryPickArgs>(R"({"commit_ids":[],"targetBranchRef":"refs/heads/a"})"); }, "missing field `target_branch_ref`"},
        {"list null", [] { return error_of<CherryPickArgs>(R"({"commit_ids":null,"target_branch_ref":"x"})"); }, "invalid type: null, expected a sequence"},
        {"list as map", [] { return error_of<CherryPickArgs>(R"({"commit_ids":{},"target_branch_ref":"x"})"); }, "invalid type: map, expected a sequence"},
        {"bad id in list", [] { return error_of<CherryPickArgs>(R"({"commit_ids":["abc"],"target_branch_ref":"x"})"); }, "Invalid OID length: expected 40 characters, got 3"},
        {"branch ref number", [] { return error_of<DeleteBranchArgs>(R"({"branch_ref_to_delete":1})"); }, "invalid type: integer `1`, expected a string"},
        {"first bad key wins", [] { return error_of<PushArgs>(R"({"set_upstream":"yes","mode":7})"); }, "invalid type: string \"yes\", expected a boolean"},
        {"missing in declared order", [] { return error_of<PushArgs>("{}"); }, "missing field `mode`"},
        // integers
        {"u32 above range", [] { return error_of<StagedLineInfo>(R"({"canonical_line_index":4294967296,"old_line_no":0,"new_line_no":0})"); }, "invalid value: integer `4294967296`, expected u32"},
        {"u32 negative", [] { return error_of<StagedLineInfo>(R"({"canonical_line_index":-1,"old_line_no":0,"new_line_no":0})"); }, "invalid value: integer `-1`, expected u32"},
        {"u32 with fraction", [] { return error_of<StagedLineInfo>(R"({"canonical_line_index":2.0,"old_line_no":0,"new_line_no":0})"); }, "invalid type: floating point `2.0`, expected u32"},
        {"u32 3.0", [] { return error_of<StagedLineInfo>(R"({"canonical_line_index":3.0,"old_line_no":0,"new_line_no":0})"); }, "invalid type: floating point `3.0`, expected u32"},
        {"u32 exponent", [] { return error_of<StagedLineInfo>(R"({"canonical_line_index":1e2,"old_line_no":0,"new_line_no":0})"); }, "invalid type: floating point `100.0`, expected u32"},
        {"u32 string", [] { return error_of<StagedLineInfo>(R"({"canonical_line_index":"3","old_line_no":0,"new_line_no":0})"); }, "invalid type: string \"3\", expected u32"},
        {"u32 far above", [] { return error_of<StagedLineInfo>(R"({"canonical_line_index":18446744073709551615,"old_line_no":0,"new_line_no":0})"); }, "invalid value: integer `18446744073709551615`, expected u32"},
        // booleans
        {"bool as 1", [] { return error_of<CreateBranchArgs>(R"({"new_branch_name":"x","switch_after_creation":1})"); }, "invalid type: integer `1`, expected a boolean"},
        {"bool as null", [] { return error_of<CreateBranchArgs>(R"({"new_branch_name":"x","switch_after_creation":null})"); }, "invalid type: null, expected a boolean"},
        {"bool missing", [] { return error_of<CreateBranchArgs>(R"({"new_branch_name":"x"})"); }, "missing field `switch_after_creation`"},
        // plain enumerations
        {"push mode wrong case", [] { return error_of<PushArgs>(R"({"mode":"forcewithlease","remote_name":"o","set_upstream":false})"); }, "unknown variant `forcewithlease`, expected `Default` or `ForceWithLease`"},
        {"push mode empty map", [] { return error_of<PushArgs>(R"({"mode":{},"remote_name":"o","set_upstream":false})"); }, "invalid value: map, expected map with a single key"},
        {"push mode two keys", [] { return error_of<PushArgs>(R"({"mode":{"Default":null,"ForceWithLease":null},"remote_name":"o","set_upstream":false})"); }, "invalid value: map, expected map with a single key"},
        {"push mode number", [] { return error_of<PushArgs>(R"({"mode":1,"remote_name":"o","set_upstream":false})"); }, "invalid type: integer `1`, expected string or map"},
        {"strategy unknown", [] { return error_of<ContentSource>(R"({"type":"ConflictFromIndex","strategy":"ours"})"); }, "unknown variant `ours`, expected one of `Ours`, `Theirs`, `Merged`"},
        // tagged unions
        {"strategy missing", [] { return error_of<ContentSource>(R"({"type":"ConflictFromIndex"})"); }, "missing field `strategy`"},
        {"from commit bad id", [] { return error_of<ContentSource>(R"({"type":"FromCommit","commit_oid":")" + kOid.substr(0, 39) + R"("})"); }, "Invalid OID length: expected 40 characters, got 39"},
        {"union without type", [] { return error_of<DiscardMode>(R"({"paths":[]})"); }, "missing field `type`"},
        {"union unknown name", [] { return error_of<DiscardMode>(R"({"type":"Some"})"); }, "unknown variant `Some`, expected `All` or `Specific`"},
        {"union as string", [] { return error_of<DiscardMode>(R"("All")"); }, "invalid type: string \"All\", expected internally tagged enum DiscardMode"},
        {"union as null", [] { return error_of<DiscardWorkingDirectoryChangesArgs>(R"({"mode":null})"); }, "invalid type: null, expected internally tagged enum DiscardMode"},
        {"union empty array", [] { return error_of<DiscardMode>("[]"); }, "missing field `type`"},
        {"position at top level", [] { return error_of<DiscardMode>(R"({"type":1,"paths":[]})"); }, "invalid type: integer `1`, expected variant identifier"},
        {"position for intents of stage_and_commit", [] {
             // The action sits in plain records here, not inside another tagged union, so a number
             // is refused as its type just as it is at top level. Inside a UserAction the same
             // number is accepted.
             return error_of<StageAndCommitArgs>(R"({"commit_message":{"title":"t"},"file_modifications":[{"path":"a","action":{"type":1}}]})");
         }, "invalid type: integer `1`, expected variant identifier"},
        {"nested position past the end", [] {
             // The source is nested in a tagged union, so a number is read as a position. There
             // are five content sources, numbered 0 to 4, which makes 5 the first one out of
             // range.
             return error_of<ModificationAction>(R"({"type":"AddOrUpdate","source":{"type":5}})");
         }, "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"content source unknown", [] { return error_of<ModificationAction>(R"({"type":"AddOrUpdate","source":{"type":"FromDisk"}})"); },
         "unknown variant `FromDisk`, expected one of `FromWorkspace`, `FromPartialStage`, `ConflictFromIndex`, `ConflictFromConflictData`, `FromCommit`"},
        {"add without source", [] { return error_of<ModificationAction>(R"({"type":"AddOrUpdate"})"); }, "missing field `source`"},
        // UserAction
        {"user action wrong case", [] { return error_of<UserAction>(R"({"type":"abort"})"); },
         "unknown variant `abort`, expected one of `Abort`, `ContinueAfterInMemResolution`, `CheckoutConflictToDisk`, `ContinueAfterInternalDiskResolution`, `DiscardWhilePaused`"},
        {"discard without paths", [] { return error_of<UserAction>(R"({"type":"DiscardWhilePaused"})"); }, "missing field `paths`"},
        {"continue without message", [] { return error_of<UserAction>(R"({"type":"ContinueAfterInMemResolution","file_modifications":[]})"); }, "missing field `commit_message`"},
        {"user action empty", [] { return error_of<UserAction>("{}"); }, "missing field `type`"},
        {"user action null", [] { return error_of<UserAction>("null"); }, "invalid type: null, expected internally tagged enum UserAction"},
        {"user action bool", [] { return error_of<UserAction>("true"); }, "invalid type: boolean `true`, expected internally tagged enum UserAction"},
        {"user action string", [] { return error_of<UserAction>(R"("Abort")"); }, "invalid type: string \"Abort\", expected internally tagged enum UserAction"},
        {"user action nested bad title", [] {
             // An error deep inside comes out unchanged, without the path that led to it.
             return error_of<UserAction>(R"({"type":"ContinueAfterInternalDiskResolution","file_modifications":[],"commit_message":{"title":5}})");
         }, "invalid type: integer `5`, expected a string"},
        {"user action type not text", [] { return error_of<UserAction>(R"({"type":null})"); }, "invalid type: null, expected variant identifier"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name tells
    // which row it was.
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.error) << c.name;
}

// Covers input that must be accepted although something is left out, added or unusual, and then
// two strings refused for a NUL byte inside them.
TEST(ArgumentReader, OptionalFieldsAndUnknownKeys) {
    auto a = read_json<CommitMessage>(boost::json::parse(R"({"title":"t"})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (CommitMessage{"t", std::nullopt}));
    // An explicit null for an optional field gives the same result as leaving it out. The unknown
    // key is skipped together with everything nested in it.
    auto b = read_json<CommitMessage>(boost::json::parse(R"({"title":"t","body":null,"extra":{"deep":[1,2]}})"));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (CommitMessage{"t", std::nullopt}));
    // Elements fill the fields in declared order, title first. An empty title is a string like any
    // other and is accepted.
    auto c = read_json<CommitMessage>(boost::json::parse(R"(["", "body"])"));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (CommitMessage{"", "body"}));

    auto cb = read_json<CreateBranchArgs>(boost::json::parse(R"({"new_branch_name":"x","switch_after_creation":true})"));
    ASSERT_TRUE(cb);
    // A missing source_ref is read as no value, whereas a missing switch_after_creation is an
    // error in the table above.
    EXPECT_FALSE(cb->source_ref.has_value());
    EXPECT_TRUE(cb->switch_after_creation);

    // Field names are matched exactly. The camelCase spelling counts as an unknown key and is
    // ignored, so the value must come from target_branch_ref.
    auto cp = read_json<CherryPickArgs>(boost::json::parse(
        R"({"targetBranchRef":"ignored","commit_ids":[")" + kOid + R"("],"target_branch_ref":"refs/heads/t"})"));
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->commit_ids, std::vector<ObjectId>{oid()});
    EXPECT_EQ(cp->target_branch_ref.name, "refs/heads/t");

    // The largest u32 must come through without being cut or turned negative; the table refuses
    // the next number up.
    auto line = read_json<StagedLineInfo>(boost::json::parse(R"({"canonical_line_index":4294967295,"old_line_no":0,"new_line_no":7})"));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->canonical_line_index, 4294967295u);
    EXPECT_EQ(line->new_line_no, 7u);

    // Other values are not checked beyond their JSON form; names of references and remotes are
    // (ref_names_test.cpp).
    auto none = read_json<CherryPickArgs>(boost::json::parse(R"({"commit_ids":[],"target_branch_ref":"refs/heads/gone"})"));
    // Neither an empty list nor a branch that may not exist stops the reading, which looks at form
    // and not at any repository.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->commit_ids.empty());
    // An empty remote name asks for the remote git would pick for the branch.
    auto empty = read_json<FetchArgs>(boost::json::parse(R"({"remote_name":""})"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->remote_name, "");
    // In a raw string the escape is left for the JSON parser, which turns it into a real NUL byte
    // inside the name. The text after it must not be lost silently, so the whole name is refused.
    auto cut = read_json<PushArgs>(boost::json::parse(R"({"mode":"Default","remote_name":"origin\u0000x","set_upstream":false})"));
    ASSERT_FALSE(cut);
    // The message shows the NUL as a backslash and a zero, so the error text itself holds no NUL
    // byte.
    EXPECT_EQ(cut.error(), "invalid value: string \"origin\\0x\", expected a remote name git accepts (it contains a NUL byte)");
    auto reset = read_json<ResetBranchToRefArgs>(boost::json::parse(R"({"branch_to_reset":"refs/heads/b","target_ref":"HEAD~1"})"));
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->target_ref, "HEAD~1");  // a revision, not a reference name
    // A revision may hold characters that a reference name may not, such as the ~ accepted just
    // before, but a NUL byte is refused here too.
    reset = read_json<ResetBranchToRefArgs>(boost::json::parse(R"({"branch_to_reset":"refs/heads/b","target_ref":"HEAD\u0000~1"})"));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "invalid value: string \"HEAD\\0~1\", expected a revision name git accepts (it contains a NUL byte)");
}

// Covers the forms in which a choice can be written: a tagged object, an array with the tag first,
// and for plain enumerations a string or a map with one key.
TEST(ArgumentReader, TaggedUnionsAndPlainEnumerations) {
    // Delete takes no source, so the one given is ignored as an unknown key. Without old_path the
    // optional stays empty.
    auto del = read_json<FileModificationIntent>(boost::json::parse(
        R"({"path":"a.txt","action":{"type":"Delete","source":{"type":"FromWorkspace"}}})"));
    ASSERT_TRUE(del);
    EXPECT_TRUE(std::holds_alternative<modification_action::Delete>(del->action));
    EXPECT_FALSE(del->old_path.has_value());

    // The tag comes after the field it governs, so the reader must not depend on type being the
    // first key. An empty list stays Specific with nothing in it and does not turn into All.
    auto spec = read_json<DiscardWorkingDirectoryChangesArgs>(boost::json::parse(R"({"mode":{"paths":[],"type":"Specific"}})"));
    ASSERT_TRUE(spec);
    ASSERT_TRUE(std::holds_alternative<discard_mode::Specific>(spec->mode));
    EXPECT_TRUE(std::get<discard_mode::Specific>(spec->mode).paths.empty());

    // A number would be the wrong type for the paths of Specific. All has no such field, so the
    // value is skipped without being checked.
    auto all = read_json<DiscardMode>(boost::json::parse(R"({"type":"All","paths":5})"));
    ASSERT_TRUE(all);
    EXPECT_TRUE(std::holds_alternative<discard_mode::All>(*all));

    // In array form the tag takes the first place, and the variant's fields follow in order.
    auto arr = read_json<DiscardMode>(boost::json::parse(R"(["Specific",["a","b"]])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(std::get<discard_mode::Specific>(*arr).paths, (std::vector<std::string>{"a", "b"}));

    // Both spellings must give the same value: the bare name, and a map whose single key is the
    // name with null as its content.
    for (const char* mode : {R"("ForceWithLease")", R"({"ForceWithLease":null})"}) {
        auto push = read_json<PushArgs>(boost::json::parse(std::string(R"({"mode":)") + mode + R"(,"remote_name":"origin","set_upstream":true})"));
        // The streamed text is evaluated just when the assertion fails, so error() is not called
        // on a successful result, where it must not be.
        ASSERT_TRUE(push) << mode << " " << push.error();
        EXPECT_EQ(push->mode, PushMode::ForceWithLease);
    }

    // One complete request with four kinds of change: a whole file, a renamed file staged by
    // lines, a conflict settled for one side, and a deletion. The null old_path in the first entry
    // is read like a missing one.
    auto staged = read_json<StageAndCommitArgs>(boost::json::parse(R"({
        "commit_message": {"title": "Fix", "body": "Longer text"},
        "file_modifications": [
            {"path": "src/a.cpp", "old_path": null, "action": {"type": "AddOrUpdate", "source": {"type": "FromWorkspace"}}},
            {"path": "b.txt", "old_path": "old/b.txt", "action": {"type": "AddOrUpdate", "source": {"type": "FromPartialStage",
                "staged_lines": [{"canonical_line_index": 3, "old_line_no": 0, "new_line_no": 4}]}}},
            {"path": "c.txt", "action": {"type": "AddOrUpdate", "source": {"type": "ConflictFromIndex", "strategy": "Theirs"}}},
            {"path": "d.txt", "action": {"type": "Delete"}}
        ]})"));
    ASSERT_TRUE(staged) << staged.error();
    // Must stop the test on a mismatch, since the elements are indexed below.
    ASSERT_EQ(staged->file_modifications.size(), 4u);
    EXPECT_EQ(staged->commit_message.body, "Longer text");
    EXPECT_EQ(staged->file_modifications[1].old_path, "old/b.txt");
    // std::get throws when the variant holds another alternative, so a wrong choice fails the test
    // here as well.
    const auto& partial = std::get<modification_action::AddOrUpdate>(staged->file_modifications[1].action);
    // The fields stand in the order canonical index, old line, new line: 3, 0 and 4, as in the
    // JSON.
    EXPECT_EQ(std::get<content_source::FromPartialStage>(partial.source).staged_lines,
              (std::vector<StagedLineInfo>{{3, 0, 4}}));
    const auto& conflict = std::get<modification_action::AddOrUpdate>(staged->file_modifications[2].action);
    EXPECT_EQ(std::get<content_source::ConflictFromIndex>(conflict.source).strategy, ResolutionStrategy::Theirs);
}

// Tags given as numbers are accepted inside a UserAction, while its own type is still written as a
// name.
TEST(ArgumentReader, UserActionVariantsAndNestedPositions) {
    // Abort has no fields, so the paths given with it are ignored.
    auto abort = read_json<UserAction>(boost::json::parse(R"({"type":"Abort","paths":[]})"));
    ASSERT_TRUE(abort);
    EXPECT_TRUE(std::holds_alternative<user_action::Abort>(*abort));

    // Positions count from 0 in the order of the variants. Action 0 is AddOrUpdate and 1 is
    // Delete; source 4 is FromCommit, the last of the five. The UserAction's own type stands
    // between its fields, so commit_message is met before the variant is known.
    auto cont = read_json<UserAction>(boost::json::parse(R"({
        "commit_message":{"title":"Resolved"},
        "type":"ContinueAfterInMemResolution",
        "file_modifications":[{"path":"a","action":{"type":0,"source":{"type":4,"commit_oid":")" + kOid + R"("}}},
                              {"path":"b","action":{"type":1}}]})"));
    ASSERT_TRUE(cont) << cont.error();
    const auto& c = std::get<user_action::ContinueAfterInMemResolution>(*cont);
    EXPECT_EQ(c.commit_message.title, "Resolved");
    const auto& add = std::get<modification_action::AddOrUpdate>(c.file_modifications[0].action);
    EXPECT_EQ(std::get<content_source::FromCommit>(add.source).commit_oid, oid());
    EXPECT_TRUE(std::holds_alternative<modification_action::Delete>(c.file_modifications[1].action));

    // Here the same paths key belongs to the variant, and its order is kept.
    auto discard = read_json<UserAction>(boost::json::parse(R"({"type":"DiscardWhilePaused","paths":["x","y"]})"));
    ASSERT_TRUE(discard);
    EXPECT_EQ(std::get<user_action::DiscardWhilePaused>(*discard).paths, (std::vector<std::string>{"x", "y"}));

    auto disk = read_json<UserAction>(boost::json::parse(R"({"type":"CheckoutConflictToDisk"})"));
    ASSERT_TRUE(disk);
    // CheckoutConflictToDisk is the third alternative, so its index is 2. Checking the number
    // fixes the order of the variants, and moving one would fail here.
    EXPECT_EQ(disk->index(), 2u);
}
