// `$Id$` both ways, against git: what `git add` stores of a working-tree text, and what git's
// checkout writes for a stored one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_logic/filters/ident.hpp"
#include "test_support/temp_repo.hpp"

using git_logic::filters::ident_to_git;
using git_logic::filters::ident_to_worktree;

TEST(Ident, EveryKeywordConvertsBothWaysAsGitConvertsIt) {
    const std::vector<std::string> texts{
        "a $Id$\nb $Id$\n",
        "$Id$$Id$ and $Id: old one $ and $Id:x$\n",
        "$Id: foreign id with spaces $ and $Id$\n",
        "$Id: broken\nline $ and $Id$\n",
        "$Id$ then $Id: never closed\n",
        "$Idea$ $Id $ $I$ $\n",
        "no keyword at all\n",
        "$Id:",
    };
    test_support::TempRepo repo;
    repo.write_file(".gitattributes", "*.id ident\n");
    repo.commit_all("attributes");
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        repo.write_file("f.id", text);
        repo.git({"add", "f.id"});
        // Only the 40 hex digits of the object id are kept, dropping the line end, because the
        // same string is later passed to ident_to_worktree as the id to expand.
        const std::string blob = repo.git({"rev-parse", ":f.id"}).substr(0, 40);
        const std::string stored = repo.git_result({"cat-file", "blob", blob}).out;
        // An empty optional counts as "nothing to convert", so the input itself is compared with
        // git's blob, as for the text without a keyword.
        EXPECT_EQ(ident_to_git(text).value_or(text), stored);
        // With the file gone, checkout has to write it anew from the index; left in place and
        // unchanged, it could keep the text written above, unexpanded.
        repo.remove_file("f.id");
        repo.git({"checkout", "--", "f.id"});
        EXPECT_EQ(ident_to_worktree(stored, blob).value_or(stored), repo.read_file("f.id"));
    }
}
