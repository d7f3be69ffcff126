#pragma once
// A member: a user of a group's players with a key, rights and preferences.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "com/accounts/account.h"
#include "com/accounts/contact.h"
#include "com/accounts/preferences.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/json_fields.h"
#include "com/core/locale.h"

namespace zelvoh::com {

class AccountsDataStorage;
class Lists;
class UniversesStorage;
class IpStackStorage;
struct Administered;
struct Curriculum;
struct Device;
struct DeviceSynthesis;
struct Ensemble;
struct Group;
struct IpStackData;
struct List;
struct MemberActivity;
struct MemberData;
struct Sec;
struct Synthesis;
struct Universe;
struct ZonedTime;

// A member's status key; pages translate it.
using MemberStatus = std::string;

struct MemberStatusKeys {
  MemberStatus Blocked = "status.blocked";
  MemberStatus Active = "status.active";
  MemberStatus Created = "status.created";
  MemberStatus None = "status.none";
};
extern const MemberStatusKeys MS;

// Right names the program reads; a member may hold others, which grant nothing.
namespace rights {
inline constexpr const char* MultiAccountAdmin = "multiAccountAdmin";
inline constexpr const char* CanUseVirtualInstances = "canUseVirtualInstances";
inline constexpr const char* CanUpload = "canUpload";
inline constexpr const char* CanMonitorMembersActivities = "canMonitorMembersActivities";
inline constexpr const char* CanCreateInternals = "canCreateInternals";
inline constexpr const char* DownloadRawLists = "downloadRawLists";
}  // namespace rights

// A member's level with respect to one device; higher is more powerful.
inline constexpr int64_t LevelProgramUser = 1000000;
inline constexpr int64_t LevelAccountAdmin = 100000;
inline constexpr int64_t LevelGroupAdmin = 10000;
inline constexpr int64_t LevelEnsembleAdmin = 5000;
inline constexpr int64_t LevelDidUser = 1000;
inline constexpr int64_t LevelDidRemoteController = 100;
inline constexpr int64_t LevelPublic = 10;
inline constexpr int64_t ErrorLevel = -1;  // a record needed to decide is missing

struct Member : Contactable {
  std::string Pseudo;
  com::Mid Creator;  // left out when empty
  TimePoint CreationTime = ZeroTime;
  // The offset east of UTC the creation time was written with: its date is shown in
  // that zone.
  std::chrono::seconds CreationZoneOffset{0};
  com::ExternalId ExternalId;
  std::string UniverseRelativePath;
  int64_t Index = 0;
  com::AccTid InvoicingAccountId;  // left out when empty
  com::Gid Gid;
  com::Mid Mid;
  std::string Key;
  com::Permissions Permissions;  // written "Permissions"
  bool Deactivated = false;
  bool HasBeenIdentified = false;
  bool IsInternal = false;
  bool DontResetTheKeyAutomatically = false;
  bool AllowAutoReplication = false;
  bool HasBeenAutoReplicated = false;
  bool CanBeAssociated = false;
  bool HasBeenAssociated = false;
  bool Secondary = false;
  com::Preferences Preferences;

  // Keys, checksums and codes (member_keys.cpp).
  // Draws a new key: ten decimal digits.
  void ResetKey();
  // CRC-32 of Gid, "-" and Mid.
  uint32_t UIDCrc32() const;
  // The first four digits of UIDCrc32 (zero-padded to four when it is below 1000).
  std::string PinCode() const;
  com::GidMid GidMid() const { return {Gid, Mid}; }
  com::GidMidString GidMidString() const { return Gid + "-" + Mid; }
  // What the journal records of a member: its id and "Member".
  std::string UIDString() const { return Mid; }
  std::string TypeString() const { return "Member"; }
  // "-" for a multi-account administrator or an internal member, else ExternalId.
  std::string Code() const;
  // Ids equal to the placeholder's; nothing else is compared.
  bool IsNoBody() const;
  // Sets ExternalId; the ensemble of the group that carried the old external id (compared
  // without regard to case) takes the new one too. Both are committed with the durable
  // key set; the first commit error is returned.
  Error ChangeExternalId(const com::ExternalId& newExternalId);
  Error ChangeExternalId(const com::ExternalId& newExternalId, AccountsDataStorage& registry);

  // InvoicingAccountId when it has at least two characters, else the account of Gid.
  com::AccTid GetInvoicingAccountId() const;
  // The billed account is not the member's own.
  bool HasAnInvoicingAccountId() const;

  // Rights and levels (member_rights.cpp). They read the registry (the process's when
  // none is given) and the universes, and change nothing; a missing record answers
  // ErrorLevel or false.
  bool HasPermission(const std::string& name) const;
  // The id list of a record of account accTid names this member. Lists hold member ids
  // alone and another account may use the same id, so the account must match too.
  bool IsNamedIn(const JsonList<com::Mid>& ids, std::string_view accTid) const;
  // Every right followed by one blank.
  std::string SpaceSeparatedPermissions() const;
  int64_t GetLevel(const com::Did& did, const AccountsDataStorage* registry = nullptr) const;
  bool IsSuperAdmin() const;
  bool IsGroupAdmin(const AccountsDataStorage* registry = nullptr) const;
  bool IsAccountAdmin(const AccountsDataStorage* registry = nullptr) const;
  bool CanEditAccount(const com::Account& account) const;
  bool CanEditGroup(const com::Group& group, const UniversesStorage* universes = nullptr) const;
  bool CanEditEnsemble(const com::Ensemble& ensemble, const UniversesStorage* universes = nullptr) const;
  bool CanEditDevice(const com::Device& device, const UniversesStorage* universes = nullptr) const;
  bool CanEditAdministeredMember(const com::GidMid& other, const AccountsDataStorage* registry = nullptr) const;
  bool MayValidateContent(const AccountsDataStorage* registry = nullptr) const;
  // How long the sign-in cookie lasts.
  Nanoseconds AuthCookieDuration() const;
  bool MustUseAnAppliance(const AccountsDataStorage* registry = nullptr) const;
  // The last "."-part of Gid; empty for an internal member and the super-administrator.
  std::string GroupStyle() const;

  // What belongs to the member (member_lists.cpp), from the process's stores.
  com::Account Account() const;
  com::Group Group() const;
  // Its own group, then the groups its devices play for now.
  std::vector<com::Group> Groups(const Clock& clock = RealClock()) const;
  std::vector<com::Device> Devices() const;
  com::Device OneDevice() const;
  std::vector<com::Ensemble> Ensembles() const;
  com::Universe Universe() const;
  // The group ids it may address, joined with ","; empty for an internal member.
  std::string TargetAll() const;
  std::pair<LidS, com::Lists> EditableLists() const;
  LidS EditableLidS() const;
  com::Lists EditableListsFilteredBy(const std::string& target) const;
  // The list lies in the member's private folder "@" + Mid.
  bool Owns(const com::List& list) const;
  // The device it validates content with; created for an internal member; "NoUID" else.
  com::Did ValidationDeviceDid() const;
  com::Did CreateAValidationDevice() const;
  // The record files a player of the member needs.
  std::vector<std::string> DependentFiles() const;

  // Links, activations and identification data (member_links.cpp).
  // An activation for the main device of a site it administers, or a message.
  std::string DefaultActivation(const com::Locale& locale, int64_t validityInSec) const;
  // An activation for the device, or the lookup's error text.
  std::string ActivationFor(const com::GidDid& gidDid, const com::Locale& locale, int64_t validityInSec) const;
  // fullHost + "/e/k/{gid}-{mid}/{sealed key}", valid for duration.
  std::string EphemeralKeyPageLink(const std::string& fullHost, Nanoseconds duration,
                                   const Clock& clock = RealClock()) const;
  // The member's edit page.
  std::string PageLink() const;
  com::MemberData MemberData(const com::Did& deviceDid) const;

  // Status and activity views (member_status.cpp), from the process's hellos,
  // activities, facts and registry.
  // Blocked when deactivated; else from its hellos (its activity for staff), or, never
  // heard of, from one of its devices and its last activity.
  MemberStatus Status(const Clock& clock = RealClock()) const;
  std::string StatusImageName(const Clock& clock = RealClock()) const;
  // TimeBirthOfUnix when it never said hello.
  TimePoint LastHelloTime() const;
  bool LastHelloIsRecent(const Clock& clock = RealClock()) const;
  bool LastHelloIsLessThanTenYearsOld(const Clock& clock = RealClock()) const;
  bool HasBeenActive(const Clock& clock = RealClock()) const;
  MemberActivity GetLastActivity() const;
  // Staff: its last activity; others: its last hello, or the last play of its sites'
  // main players when the hello is older than five minutes. In Paris time.
  ZonedTime LastActivityParisTime(const Clock& clock = RealClock()) const;
  // "-" when older than ten years.
  std::string LastActivityParisTimeString(const Clock& clock = RealClock()) const;
  // Where its last activity (else its first journal transaction) came from.
  IpStackData IPStackData(IpStackStorage* cache = nullptr) const;
  std::string CreationDateString() const;
  // Calendar days in UTC, not a 24-hour window.
  bool HasBeenCreatedToday(const Clock& clock = RealClock()) const;
  bool HasPlayedSomethingToday(const Clock& clock = RealClock()) const;
  int64_t NbOfDevices() const;
  // The synthesis of the main player that played last among the sites it administers.
  com::Synthesis SynthesisLastActiveMainDevice() const;
  // A week of history of the main player of each site it administers, newest devices first.
  std::vector<DeviceSynthesis> DevicesSynthesis() const;
  // The caller has cleared (set) Deactivated: commits the member in its own journal
  // transaction, then activates (deactivates) each of its devices whose billing is not
  // (is) active.
  void Activate(const Sec& sec) const;
  void Deactivate(const Sec& sec) const;

  // Moves the member to the destination group with the devices it uses or controls
  // (their proofs, histories and events follow) and the sites it administers; its
  // administrator roles follow it (member_move.cpp). Journalled as "DidMoveMember".
  // Every record is written in its new place before the old one goes: when a write
  // fails, what was written is undone and the member stays where it was.
  Error MoveTo(const com::Group& destination, const Sec& sec) const;
  // A new member of the same group with the model's rights and fresh copies of the
  // sites it administers and their devices, in one "DidCloneMember" transaction
  // (member_clone.cpp). The error tells a member that could not be made or stored.
  Result<Member> Clone(const Sec& sec) const;
  // The members an internal member or a multi-account administrator manages, in the
  // groups the comma-separated patterns select (administered.cpp).
  Result<std::vector<Administered>> AdministeredList(const std::string& target) const;
  // The member's dossier: "extended" reads a year of play history, anything else a week.
  com::Curriculum Curriculum(const std::string& nature) const;

 private:
  bool isStaff() const;
};

// The record standing for the super-administrator: group "0.super.admin", its member id
// (a deployment setting) and a key drawn when first asked.
const Member& SysAdmin();

// The placeholder member "nobody ghost": ids "NoUID", Index -1, no right, no key.
const Member& NoBody();

// Ascending by Index.
using Members = std::vector<Member>;
bool MembersLess(const Member& a, const Member& b);
void SortMembers(Members& members);

ZELVOH_JSON_RECORD(Member)

}  // namespace zelvoh::com
