// The private files of the Win32 backend (the envelope secret's): judged by
// their owner and DACL. The owner, SYSTEM and Administrators may be let in;
// any other grantee opens the file to others, as group or other permission
// bits do on POSIX.
#include "platform/platform.h"
#include "platform/win32/security.h"
#include "platform/win32/win32.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <aclapi.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using pellandra::platform::PrivateFileError;
using pellandra::platform::readPrivateFile;
using pellandra::platform::win32::Sid;

std::optional<Sid> wellKnown(WELL_KNOWN_SID_TYPE type) {
    Sid sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
        return std::nullopt;
    }
    sid.resize(size);
    return sid;
}

// An ACL of entries that allow (or deny) read access.
struct Entry {
    WELL_KNOWN_SID_TYPE who; // WinNullSid stands for the current user
    bool deny = false;
    BYTE flags = 0;
};

class Acl {
  public:
    Acl(const std::vector<Entry> &entries, const Sid &user) {
        std::vector<Sid> sids;
        std::size_t size = sizeof(ACL);
        for (const Entry &entry : entries) {
            sids.push_back(entry.who == WinNullSid ? user : wellKnown(entry.who).value());
            size += sizeof(ACCESS_ALLOWED_ACE) + sids.back().size();
        }
        bytes_.resize(size);
        valid_ = ::InitializeAcl(get(), static_cast<DWORD>(bytes_.size()), ACL_REVISION);
        for (std::size_t index = 0; valid_ && index < entries.size(); ++index) {
            PSID sid = sids[index].data();
            valid_ = entries[index].deny
                         ? ::AddAccessDeniedAceEx(get(), ACL_REVISION, entries[index].flags,
                                                  FILE_GENERIC_READ, sid)
                         : ::AddAccessAllowedAceEx(get(), ACL_REVISION, entries[index].flags,
                                                   FILE_GENERIC_READ, sid);
        }
    }
    bool valid() const { return valid_; }
    PACL get() { return reinterpret_cast<PACL>(bytes_.data()); }

  private:
    std::vector<std::uint8_t> bytes_;
    bool valid_ = false;
};

using pellandra::platform::win32::Privacy;
constexpr WELL_KNOWN_SID_TYPE theUser = WinNullSid;

struct PrivacyCase {
    const char *name;
    bool ownedByTheUser;
    bool noDacl;
    std::vector<Entry> entries;
    Privacy expected;
};

TEST(Win32PrivateFile, OwnerAndDaclDecideWhetherOthersAreLetIn) {
    const PrivacyCase cases[] = {
        {"the owner alone", true, false, {{theUser}}, Privacy::Private},
        {"and SYSTEM", true, false, {{theUser}, {WinLocalSystemSid}}, Privacy::Private},
        {"and Administrators",
         true,
         false,
         {{theUser}, {WinBuiltinAdministratorsSid}},
         Privacy::Private},
        {"an empty DACL", true, false, {}, Privacy::Private},
        {"and Everyone", true, false, {{theUser}, {WinWorldSid}}, Privacy::OpenToOthers},
        {"and Users", true, false, {{theUser}, {WinBuiltinUsersSid}}, Privacy::OpenToOthers},
        {"and Authenticated Users",
         true,
         false,
         {{theUser}, {WinAuthenticatedUserSid}},
         Privacy::OpenToOthers},
        {"Everyone denied", true, false, {{theUser}, {WinWorldSid, true}}, Privacy::Private},
        {"Everyone only for children",
         true,
         false,
         {{theUser}, {WinWorldSid, false, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE}},
         Privacy::Private},
        {"no DACL at all", true, true, {}, Privacy::OpenToOthers},
        {"owned by SYSTEM", false, false, {{theUser}}, Privacy::WrongOwner},
    };
    const std::optional<Sid> user = pellandra::platform::win32::currentUserSid();
    const std::optional<Sid> system = wellKnown(WinLocalSystemSid);
    ASSERT_TRUE(user && system);
    for (const PrivacyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Acl acl(c.entries, *user);
        ASSERT_TRUE(acl.valid());
        Sid owner = c.ownedByTheUser ? *user : *system;
        EXPECT_EQ(pellandra::platform::win32::privacyOf(owner.data(),
                                                        c.noDacl ? nullptr : acl.get(), *user),
                  c.expected);
    }
}

struct FileCase {
    const char *name;
    std::vector<Entry> entries;
    bool noDacl;
    PrivateFileError expected;
};

// The same judgement through the file system, with the DACLs that wine can
// store (it keeps the owner's and Everyone's entries, as a file's mode).
TEST(Win32PrivateFile, TheSecretsFileIsReadOnlyWhenPrivate) {
    const FileCase cases[] = {
        {"the owner alone", {{theUser}}, false, PrivateFileError::None},
        {"and Everyone", {{theUser}, {WinWorldSid}}, false, PrivateFileError::OpenToOthers},
        {"no DACL at all", {}, true, PrivateFileError::OpenToOthers},
    };
    const std::optional<Sid> user = pellandra::platform::win32::currentUserSid();
    ASSERT_TRUE(user);
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        pellandra::test::TemporaryDirectory directory;
        const auto path = directory / "private" / "secret";
        pellandra::test::writePrivateTestFile(path, "content");
        Acl acl(c.entries, *user);
        ASSERT_TRUE(acl.valid());
        ASSERT_EQ(
            ::SetNamedSecurityInfoW(const_cast<wchar_t *>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, c.noDacl ? nullptr : acl.get(), nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
        std::string content;
        EXPECT_EQ(readPrivateFile(path.string(), 100, content), c.expected);
        EXPECT_EQ(content, c.expected == PrivateFileError::None ? "content" : "");
    }
}

TEST(Win32PrivateFile, WhatIsNoPrivateFileIsToldApart) {
    pellandra::test::TemporaryDirectory directory;
    std::string content;
    EXPECT_EQ(readPrivateFile((directory / "missing").string(), 100, content),
              PrivateFileError::Missing);
    EXPECT_EQ(readPrivateFile((directory / "no" / "folder").string(), 100, content),
              PrivateFileError::Missing);
    EXPECT_EQ(readPrivateFile(directory.path().string(), 100, content),
              PrivateFileError::NotRegular);
    const auto large = directory / "private" / "large";
    pellandra::test::writePrivateTestFile(large, std::string(101, 'x'));
    EXPECT_EQ(readPrivateFile(large.string(), 100, content), PrivateFileError::TooLarge);
    EXPECT_TRUE(content.empty());
}

} // namespace
