/*
 * Checks how a file's kind is read from its name: cutting the extension off a path, lower-casing
 * it and looking it up in the list of binary extensions. The lookup folds no case, so a caller has
 * to lower-case first.
 */
#include <gtest/gtest.h>

#include "git_logic/diff/binary_extensions.hpp"

using namespace git_logic::diff;

TEST(BinaryExtensions, ListMembershipIsExact) {
    for (const char* ext : {"png", "jpg", "3gp", "z", "o", "a", "sqlite3", "accdb", "keynote", "collada", "glb"})
        EXPECT_TRUE(is_binary_extension(std::string_view(ext))) << ext;
    // PNG fails because case is compared as given; pn and pngx fail because a shorter or longer
    // word is no match.
    for (const char* ext : {"PNG", "txt", "cpp", "", "pn", "pngx", "tar.gz", "json", "svgz"})
        EXPECT_FALSE(is_binary_extension(std::string_view(ext))) << ext;
    EXPECT_FALSE(is_binary_extension(std::nullopt));
}

TEST(BinaryExtensions, PathExtension) {
    struct Case {
        const char* path;
        std::optional<std::string_view> ext;
    };
    // A dot that opens the last component starts no extension, so .gitignore has none, while
    // ..hidden gives hidden from its second dot. A final dot gives an empty extension, not
    // nullopt.
    for (const auto& c : std::initializer_list<Case>{
             {"a.png", "png"},
             {"dir/b.tar.gz", "gz"},
             {".gitignore", std::nullopt},
             {"dir/.gitignore", std::nullopt},
             {"dir.d/Makefile", std::nullopt},
             {"noext", std::nullopt},
             {"trailing.", ""},
             {"..hidden", "hidden"},
             {"dir\\name.PNG", "PNG"},  // "\" is an ordinary byte: the extension is still PNG
             {"d.x\\file", "x\\file"},
         }) {
        EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
    }
}

TEST(BinaryExtensions, LowercaseExtension) {
    EXPECT_EQ(lowercase_extension("PNG"), "png");
    EXPECT_EQ(lowercase_extension("JpEg"), "jpeg");
    EXPECT_EQ(lowercase_extension("\xE2\x84\xAATX"), "ktx");  // KELVIN SIGN lower-cases to k
    EXPECT_EQ(lowercase_extension("\xC3\x84"), "\xC3\x84");   // non-ASCII stays non-ASCII
    EXPECT_EQ(lowercase_extension("p\xFFng"), std::nullopt);  // not UTF-8
}
