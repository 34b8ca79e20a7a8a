#include <gtest/gtest.h>

#include "auth_logic/credential_store.hpp"

using namespace auth_logic;

TEST(CredentialStore, KeysAccountsByHostAndUser) {
    EXPECT_EQ(credential_user("github.com", "octo"), "github.com:octo");
    InMemoryCredentialStore store;
    EXPECT_EQ(store.load("github.com:octo").value(), std::nullopt);
    ASSERT_TRUE(store.store("github.com:octo", "t1"));
    ASSERT_TRUE(store.store("github.com:other", "t2"));
    EXPECT_EQ(store.load("github.com:octo").value(), "t1");
    EXPECT_TRUE(store.remove("github.com:octo").value());
    EXPECT_FALSE(store.remove("github.com:octo").value());
    EXPECT_EQ(store.load("github.com:other").value(), "t2");
}

TEST(CredentialStore, InMemoryStoreCanStandInForAFailingKeyring) {
    InMemoryCredentialStore store;
    ASSERT_TRUE(store.store("h:u", "t"));
    store.fail_with("keyring is locked");
    EXPECT_EQ(store.load("h:u").error().message, "keyring is locked");
    EXPECT_FALSE(store.store("h:u", "x"));
    EXPECT_FALSE(store.remove("h:u"));
    store.fail_with(std::nullopt);
    EXPECT_EQ(store.load("h:u").value(), "t");
}
