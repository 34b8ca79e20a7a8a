#include <gtest/gtest.h>

#include "auth_logic/credential_store.hpp"

using namespace auth_logic;

TEST(CredentialStore, KeysAccountsByHostAndUser) {
    EXPECT_EQ(credential_user("github.com", "octo"), "github.com:octo");
    InMemoryCredentialStore store;
    EXPECT_FALSE(store.load("github.com:octo"));
    store.store("github.com:octo", "t1");
    store.store("github.com:other", "t2");
    EXPECT_EQ(store.load("github.com:octo"), "t1");
    EXPECT_TRUE(store.remove("github.com:octo"));
    EXPECT_FALSE(store.remove("github.com:octo"));
    EXPECT_EQ(store.load("github.com:other"), "t2");
}
