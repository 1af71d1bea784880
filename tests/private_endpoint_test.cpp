// The private endpoint's place on POSIX systems: a socket file named from the
// channel's key in the user's own folder of named objects, which fits a
// local endpoint's path for every uid, and which no sweep of the folder takes.
#include "PellandraIPC/Channel.h"
#include "platform/platform.h"
#include "platform/posix/named_mutex_store.h"
#include "platform/posix/private_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace posix = pellandra::platform::posix;

TEST(PrivateEndpoint, KeysAndPathsAsEveryBuildNamesThem) {
    // The key is the first 16 bytes of the name's SHA-512 digest; these are
    // the digests' first bytes as any SHA-512 tool gives them.
    struct Case {
        const char *channel;
        const char *key;
    } const cases[] = {
        {"", "cf83e1357eefb8bdf1542850d66d8007"},
        {"abc", "ddaf35a193617abacc417349ae204131"},
        {"demo", "26c669cd0814ac40e5328752b21c4aa6"},
    };
    for (const Case &entry : cases) {
        const std::optional<std::string> key = pellandra::privateEndpointKey(entry.channel);
        ASSERT_TRUE(key) << entry.channel;
        EXPECT_EQ(*key, entry.key) << entry.channel;
        EXPECT_EQ(key->size(), 32u);
        EXPECT_EQ(posix::privateEndpointPathIn("/dev/shm/pellandra-locks-1000", *key),
                  "/dev/shm/pellandra-locks-1000/s." + *key + ".ipc");
    }
    // Different channels never share a key, whatever their length.
    EXPECT_NE(*pellandra::privateEndpointKey("demo"), *pellandra::privateEndpointKey("Demo"));
    EXPECT_NE(*pellandra::privateEndpointKey(std::string(98, 'a').c_str()),
              *pellandra::privateEndpointKey(std::string(97, 'a').c_str()));
}

TEST(PrivateEndpoint, TheLongestPathFitsALocalEndpoint) {
    const std::string key(32, 'f');
    for (const char *base : posix::objectFolderBases) {
        const std::string folder = posix::userObjectFolder(base, 4294967295u);
        const std::string path = posix::privateEndpointPathIn(folder, key);
        EXPECT_LE(path.size(), pellandra::platform::maximumLocalEndpointPathLength()) << path;
    }
}

TEST(PrivateEndpoint, StandsInTheUsersOwnFolder) {
    std::string why;
    const std::optional<std::string> address = pellandra::privateEndpointAddress("demo", why);
    ASSERT_TRUE(address) << why;
    const std::optional<std::string> folder = posix::namedMutexDirectory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*address, "ipc://" + posix::privateEndpointPathIn(
                                       *folder, *pellandra::privateEndpointKey("demo")));
    struct stat status {};
    ASSERT_EQ(::lstat(folder->c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(PrivateEndpoint, AKeyThatIsNotOneIsRefused) {
    for (const char *key : {"", "ABCDEF0123456789abcdef0123456789", "../../tmp/x",
                            "0123456789abcdef0123456789abcde"}) {
        std::string why;
        EXPECT_FALSE(pellandra::platform::privateLocalEndpointPath(key, nullptr, why)) << key;
        EXPECT_NE(why.find("32 lowercase hexadecimal digits"), std::string::npos) << why;
    }
}

} // namespace
