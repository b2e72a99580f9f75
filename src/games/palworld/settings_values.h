// The 119 game settings the manager keeps in the OptionSettings tuple of PalWorldSettings.ini:
// their typed record, decoding from the tuple's entries, the canonical text written back, the
// checks of a save and the readiness of the game's HTTP API.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"

namespace vesk::palworld {

// The settings file cannot be read as it stands (no usable tuple, a key missing or malformed).
inline const ErrorKind kManagedSettingsRepairRequired{"managed settings repair required"};
// A save's values fail validation.
inline const ErrorKind kManagedSettingsInvalid{"managed settings invalid"};

// One value per managed key, fields in the order of the record's JSON object. Field names follow
// the INI keys, a leading "b" written upper-case.
struct ManagedSettingsValues {
  std::string Difficulty;
  std::string RandomizerType;
  std::string RandomizerSeed;
  bool BIsRandomizerPalLevelRandom = false;
  double DayTimeSpeedRate = 0;
  double NightTimeSpeedRate = 0;
  double ExpRate = 0;
  double PalCaptureRate = 0;
  double PalSpawnNumRate = 0;
  double PalDamageRateAttack = 0;
  double PalDamageRateDefense = 0;
  double PlayerDamageRateAttack = 0;
  double PlayerDamageRateDefense = 0;
  double PlayerStomachDecreaceRate = 0;
  double PlayerStaminaDecreaceRate = 0;
  double PlayerAutoHPRegeneRate = 0;
  double PlayerAutoHpRegeneRateInSleep = 0;
  double PalStomachDecreaceRate = 0;
  double PalStaminaDecreaceRate = 0;
  double PalAutoHPRegeneRate = 0;
  double PalAutoHpRegeneRateInSleep = 0;
  double BuildObjectHpRate = 0;
  double BuildObjectDamageRate = 0;
  double BuildObjectDeteriorationDamageRate = 0;
  double CollectionDropRate = 0;
  double CollectionObjectHpRate = 0;
  double CollectionObjectRespawnSpeedRate = 0;
  double EnemyDropItemRate = 0;
  std::string DeathPenalty;
  bool BEnablePlayerToPlayerDamage = false;
  bool BEnableFriendlyFire = false;
  bool BEnableInvaderEnemy = false;
  bool BActiveUNKO = false;
  bool BEnableAimAssistPad = false;
  bool BEnableAimAssistKeyboard = false;
  int64_t DropItemMaxNum = 0;
  int64_t PhysicsActiveDropItemMaxNum = 0;
  int64_t DropItemMaxNum_UNKO = 0;
  int64_t BaseCampMaxNum = 0;
  int64_t BaseCampWorkerMaxNum = 0;
  double DropItemAliveMaxHours = 0;
  bool BAutoResetGuildNoOnlinePlayers = false;
  double AutoResetGuildTimeNoOnlinePlayers = 0;
  int64_t GuildPlayerMaxNum = 0;
  int64_t BaseCampMaxNumInGuild = 0;
  double PalEggDefaultHatchingTime = 0;
  double WorkSpeedRate = 0;
  double AutoSaveSpan = 0;
  bool BIsMultiplay = false;
  bool BIsPvP = false;
  bool BHardcore = false;
  bool BPalLost = false;
  bool BCharacterRecreateInHardcore = false;
  bool BCanPickupOtherGuildDeathPenaltyDrop = false;
  bool BEnableNonLoginPenalty = false;
  bool BEnableFastTravel = false;
  bool BEnableFastTravelOnlyBaseCamp = false;
  bool BIsStartLocationSelectByMap = false;
  bool BExistPlayerAfterLogout = false;
  bool BEnableDefenseOtherGuildPlayer = false;
  bool BInvisibleOtherGuildBaseCampAreaFX = false;
  bool BBuildAreaLimit = false;
  double ItemWeightRate = 0;
  int64_t CoopPlayerMaxNum = 0;
  int64_t ServerPlayerMaxNum = 0;
  std::string ServerName;
  std::string ServerDescription;
  std::string AdminPassword;
  std::string ServerPassword;
  bool BAllowClientMod = false;
  int64_t PublicPort = 0;
  std::string PublicIP;
  bool RCONEnabled = false;
  int64_t RCONPort = 0;
  std::string Region;
  bool BUseAuth = false;
  std::string BanListURL;
  bool RESTAPIEnabled = false;
  int64_t RESTAPIPort = 0;
  bool BShowPlayerList = false;
  int64_t ChatPostLimitPerMinute = 0;
  std::string CrossplayPlatforms;
  bool BIsUseBackupSaveData = false;
  std::string LogFormatType;
  bool BIsShowJoinLeftMessage = false;
  int64_t SupplyDropSpan = 0;
  bool EnablePredatorBossPal = false;
  int64_t MaxBuildingLimitNum = 0;
  double ServerReplicatePawnCullDistance = 0;
  bool BAllowGlobalPalboxExport = false;
  bool BAllowGlobalPalboxImport = false;
  double EquipmentDurabilityDamageRate = 0;
  double ItemContainerForceMarkDirtyInterval = 0;
  double PlayerDataPalStorageUpdateCheckTickInterval = 0;
  double ItemCorruptionMultiplier = 0;
  double MonsterFarmActionSpeedRate = 0;
  std::string DenyTechnologyList;
  int64_t GuildRejoinCooldownMinutes = 0;
  double AutoTransferMasterCheckIntervalSeconds = 0;
  int64_t AutoTransferMasterThresholdDays = 0;
  int64_t MaxGuildsPerFrame = 0;
  double BlockRespawnTime = 0;
  double RespawnPenaltyDurationThreshold = 0;
  double RespawnPenaltyTimeScale = 0;
  bool BDisplayPvPItemNumOnWorldMap_BaseCamp = false;
  bool BDisplayPvPItemNumOnWorldMap_Player = false;
  std::string AdditionalDropItemWhenPlayerKillingInPvPMode;
  int64_t AdditionalDropItemNumWhenPlayerKillingInPvPMode = 0;
  bool BAdditionalDropItemWhenPlayerKillingInPvPMode = false;
  bool BEnableVoiceChat = false;
  double VoiceChatMaxVolumeDistance = 0;
  double VoiceChatZeroVolumeDistance = 0;
  bool BAllowEnhanceStat_Health = false;
  bool BAllowEnhanceStat_Attack = false;
  bool BAllowEnhanceStat_Stamina = false;
  bool BAllowEnhanceStat_Weight = false;
  bool BAllowEnhanceStat_WorkSpeed = false;
  bool BEnableBuildingPlayerUIdDisplay = false;
  int64_t BuildingNameDisplayCacheTTLSeconds = 0;

  bool operator==(const ManagedSettingsValues&) const = default;
};

// One key=value entry of the tuple, both trimmed; the value keeps its quotes and parentheses.
struct SettingEntry {
  std::string key;
  std::string value;

  bool operator==(const SettingEntry&) const = default;
};
// Hashes std::string and std::string_view alike, so look-ups by a key's view allocate nothing.
struct SettingKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Key -> position in the entry list.
using SettingKeyIndex = std::unordered_map<std::string, size_t, SettingKeyHash, std::equal_to<>>;

// The 119 managed INI keys in the order repair appends them and a save rewrites them.
std::span<const std::string_view> ManagedSettingKeys();
bool IsManagedSettingKey(std::string_view ini_key);

// Decodes all managed keys from the tuple; the first failure ("managed settings repair required"
// family) ends it.
Result<ManagedSettingsValues> DecodeManagedSettingsValues(const std::vector<SettingEntry>& entries,
                                                          const SettingKeyIndex& index);

// The text a save writes for `ini_key` (one of the managed keys; "" for any other key).
std::string ManagedSettingValueString(std::string_view ini_key, const ManagedSettingsValues& v);

// The checks of a save, in their fixed order; the first failure ("managed settings invalid"
// family) is returned. Beyond the listed field checks, raw values that would change the tuple's
// structure and texts that would make the file unreadable are refused here too.
Status ValidateManagedSettings(const ManagedSettingsValues& v);

// "<label> must be between 1 and 65535" on "managed settings invalid" when out of range.
Status ValidatePort(std::string_view label, int64_t port);

struct ReadinessResult {
  bool ready = false;
  std::string reason;  // empty when ready
};
// Whether the game's HTTP API is usable with these settings, with the operator's sentence if not.
ReadinessResult EvaluateRESTReadiness(const ManagedSettingsValues& v);

// JSON object with the record's member names, in field order.
void WriteManagedSettingsValues(JSONWriter& w, const ManagedSettingsValues& v);
std::string EncodeManagedSettingsValues(const ManagedSettingsValues& v);
// Decodes a JSON object onto `out` by Go's encoding/json rules: names matched exactly, else
// ignoring case; absent members and null keep the current value; a wrong type is an error.
Status DecodeManagedSettingsValuesJSON(const JSONValue& obj, ManagedSettingsValues* out);

}  // namespace vesk::palworld
