/*
 * Holds one compile-time table that ties each managed setting's INI key to its JSON name, its
 * value kind and the ManagedSettingsValues member that stores it. Two index arrays refer to rows
 * of that table by position, so the same rows can be walked in record order or in decoding order
 * without a second copy. The plain key list is computed from the table during compilation and so
 * cannot drift from it. Callers receive spans and pointers into these constants; nothing here is
 * allocated or changed at run time, so no call has to come before another.
 */
#include "games/palworld/settings_catalog.h"

namespace vesk::palworld::internal {
namespace {

// Row position is data: kFieldOrder and kDecodeOrder name rows by index, so a row inserted or
// moved mid-table shifts the meaning of every later index, and both arrays must be renumbered with
// it. The row count must equal kManagedSettingCount. An extra row does not compile, but a missing
// one does: the last slot is then value-initialized to an empty key, kBool and a null member
// pointer. The JSON name is stored because lowering the first letter does not always give it:
// PublicIP maps to publicIp, and RESTAPIPort to restApiPort.
constexpr std::array<SettingDescriptor, kManagedSettingCount> kSpecs = {{
    {"Difficulty", "difficulty", SettingKind::kRawText, &V::Difficulty},
    {"RandomizerType", "randomizerType", SettingKind::kRawText, &V::RandomizerType},
    {"RandomizerSeed", "randomizerSeed", SettingKind::kQuotedText, &V::RandomizerSeed},
    {"bIsRandomizerPalLevelRandom", "bIsRandomizerPalLevelRandom", SettingKind::kBool,
     &V::BIsRandomizerPalLevelRandom},
    {"DayTimeSpeedRate", "dayTimeSpeedRate", SettingKind::kFloat, &V::DayTimeSpeedRate},
    {"NightTimeSpeedRate", "nightTimeSpeedRate", SettingKind::kFloat, &V::NightTimeSpeedRate},
    {"ExpRate", "expRate", SettingKind::kFloat, &V::ExpRate},
    {"PalCaptureRate", "palCaptureRate", SettingKind::kFloat, &V::PalCaptureRate},
    {"PalSpawnNumRate", "palSpawnNumRate", SettingKind::kFloat, &V::PalSpawnNumRate},
    {"PalDamageRateAttack", "palDamageRateAttack", SettingKind::kFloat, &V::PalDamageRateAttack},
    {"PalDamageRateDefense", "palDamageRateDefense", SettingKind::kFloat, &V::PalDamageRateDefense},
    {"PlayerDamageRateAttack", "playerDamageRateAttack", SettingKind::kFloat,
     &V::PlayerDamageRateAttack},
    {"PlayerDamageRateDefense", "playerDamageRateDefense", SettingKind::kFloat,
     &V::PlayerDamageRateDefense},
    {"PlayerStomachDecreaceRate", "playerStomachDecreaceRate", SettingKind::kFloat,
     &V::PlayerStomachDecreaceRate},
    {"PlayerStaminaDecreaceRate", "playerStaminaDecreaceRate", SettingKind::kFloat,
     &V::PlayerStaminaDecreaceRate},
    {"PlayerAutoHPRegeneRate", "playerAutoHPRegeneRate", SettingKind::kFloat,
     &V::PlayerAutoHPRegeneRate},
    {"PlayerAutoHpRegeneRateInSleep", "playerAutoHpRegeneRateInSleep", SettingKind::kFloat,
     &V::PlayerAutoHpRegeneRateInSleep},
    {"PalStomachDecreaceRate", "palStomachDecreaceRate", SettingKind::kFloat,
     &V::PalStomachDecreaceRate},
    {"PalStaminaDecreaceRate", "palStaminaDecreaceRate", SettingKind::kFloat,
     &V::PalStaminaDecreaceRate},
    {"PalAutoHPRegeneRate", "palAutoHPRegeneRate", SettingKind::kFloat, &V::PalAutoHPRegeneRate},
    {"PalAutoHpRegeneRateInSleep", "palAutoHpRegeneRateInSleep", SettingKind::kFloat,
     &V::PalAutoHpRegeneRateInSleep},
    {"BuildObjectHpRate", "buildObjectHpRate", SettingKind::kFloat, &V::BuildObjectHpRate},
    {"BuildObjectDamageRate", "buildObjectDamageRate", SettingKind::kFloat,
     &V::BuildObjectDamageRate},
    {"BuildObjectDeteriorationDamageRate", "buildObjectDeteriorationDamageRate",
     SettingKind::kFloat, &V::BuildObjectDeteriorationDamageRate},
    {"CollectionDropRate", "collectionDropRate", SettingKind::kFloat, &V::CollectionDropRate},
    {"CollectionObjectHpRate", "collectionObjectHpRate", SettingKind::kFloat,
     &V::CollectionObjectHpRate},
    {"CollectionObjectRespawnSpeedRate", "collectionObjectRespawnSpeedRate", SettingKind::kFloat,
     &V::CollectionObjectRespawnSpeedRate},
    {"EnemyDropItemRate", "enemyDropItemRate", SettingKind::kFloat, &V::EnemyDropItemRate},
    {"DeathPenalty", "deathPenalty", SettingKind::kRawText, &V::DeathPenalty},
    {"bEnablePlayerToPlayerDamage", "bEnablePlayerToPlayerDamage", SettingKind::kBool,
     &V::BEnablePlayerToPlayerDamage},
    {"bEnableFriendlyFire", "bEnableFriendlyFire", SettingKind::kBool, &V::BEnableFriendlyFire},
    {"bEnableInvaderEnemy", "bEnableInvaderEnemy", SettingKind::kBool, &V::BEnableInvaderEnemy},
    {"bActiveUNKO", "bActiveUNKO", SettingKind::kBool, &V::BActiveUNKO},
    {"bEnableAimAssistPad", "bEnableAimAssistPad", SettingKind::kBool, &V::BEnableAimAssistPad},
    {"bEnableAimAssistKeyboard", "bEnableAimAssistKeyboard", SettingKind::kBool,
     &V::BEnableAimAssistKeyboard},
    {"DropItemMaxNum", "dropItemMaxNum", SettingKind::kInt, &V::DropItemMaxNum},
    {"PhysicsActiveDropItemMaxNum", "physicsActiveDropItemMaxNum", SettingKind::kInt,
     &V::PhysicsActiveDropItemMaxNum},
    {"DropItemMaxNum_UNKO", "dropItemMaxNum_UNKO", SettingKind::kInt, &V::DropItemMaxNum_UNKO},
    {"BaseCampMaxNum", "baseCampMaxNum", SettingKind::kInt, &V::BaseCampMaxNum},
    {"BaseCampWorkerMaxNum", "baseCampWorkerMaxNum", SettingKind::kInt, &V::BaseCampWorkerMaxNum},
    {"DropItemAliveMaxHours", "dropItemAliveMaxHours", SettingKind::kFloat,
     &V::DropItemAliveMaxHours},
    {"bAutoResetGuildNoOnlinePlayers", "bAutoResetGuildNoOnlinePlayers", SettingKind::kBool,
     &V::BAutoResetGuildNoOnlinePlayers},
    {"AutoResetGuildTimeNoOnlinePlayers", "autoResetGuildTimeNoOnlinePlayers", SettingKind::kFloat,
     &V::AutoResetGuildTimeNoOnlinePlayers},
    {"GuildPlayerMaxNum", "guildPlayerMaxNum", SettingKind::kInt, &V::GuildPlayerMaxNum},
    {"BaseCampMaxNumInGuild", "baseCampMaxNumInGuild", SettingKind::kInt,
     &V::BaseCampMaxNumInGuild},
    {"PalEggDefaultHatchingTime", "palEggDefaultHatchingTime", SettingKind::kFloat,
     &V::PalEggDefaultHatchingTime},
    {"WorkSpeedRate", "workSpeedRate", SettingKind::kFloat, &V::WorkSpeedRate},
    {"AutoSaveSpan", "autoSaveSpan", SettingKind::kFloat, &V::AutoSaveSpan},
    {"bIsMultiplay", "bIsMultiplay", SettingKind::kBool, &V::BIsMultiplay},
    {"bIsPvP", "bIsPvP", SettingKind::kBool, &V::BIsPvP},
    {"bHardcore", "bHardcore", SettingKind::kBool, &V::BHardcore},
    {"bPalLost", "bPalLost", SettingKind::kBool, &V::BPalLost},
    {"bCharacterRecreateInHardcore", "bCharacterRecreateInHardcore", SettingKind::kBool,
     &V::BCharacterRecreateInHardcore},
    {"bCanPickupOtherGuildDeathPenaltyDrop", "bCanPickupOtherGuildDeathPenaltyDrop",
     SettingKind::kBool, &V::BCanPickupOtherGuildDeathPenaltyDrop},
    {"bEnableNonLoginPenalty", "bEnableNonLoginPenalty", SettingKind::kBool,
     &V::BEnableNonLoginPenalty},
    {"bEnableFastTravel", "bEnableFastTravel", SettingKind::kBool, &V::BEnableFastTravel},
    {"bEnableFastTravelOnlyBaseCamp", "bEnableFastTravelOnlyBaseCamp", SettingKind::kBool,
     &V::BEnableFastTravelOnlyBaseCamp},
    {"bIsStartLocationSelectByMap", "bIsStartLocationSelectByMap", SettingKind::kBool,
     &V::BIsStartLocationSelectByMap},
    {"bExistPlayerAfterLogout", "bExistPlayerAfterLogout", SettingKind::kBool,
     &V::BExistPlayerAfterLogout},
    {"bEnableDefenseOtherGuildPlayer", "bEnableDefenseOtherGuildPlayer", SettingKind::kBool,
     &V::BEnableDefenseOtherGuildPlayer},
    {"bInvisibleOtherGuildBaseCampAreaFX", "bInvisibleOtherGuildBaseCampAreaFX", SettingKind::kBool,
     &V::BInvisibleOtherGuildBaseCampAreaFX},
    {"bBuildAreaLimit", "bBuildAreaLimit", SettingKind::kBool, &V::BBuildAreaLimit},
    {"ItemWeightRate", "itemWeightRate", SettingKind::kFloat, &V::ItemWeightRate},
    {"CoopPlayerMaxNum", "coopPlayerMaxNum", SettingKind::kInt, &V::CoopPlayerMaxNum},
    {"ServerName", "serverName", SettingKind::kQuotedText, &V::ServerName},
    {"ServerDescription", "serverDescription", SettingKind::kQuotedText, &V::ServerDescription},
    {"AdminPassword", "adminPassword", SettingKind::kQuotedText, &V::AdminPassword},
    {"ServerPassword", "serverPassword", SettingKind::kQuotedText, &V::ServerPassword},
    {"bAllowClientMod", "bAllowClientMod", SettingKind::kBool, &V::BAllowClientMod},
    {"PublicPort", "publicPort", SettingKind::kInt, &V::PublicPort},
    {"PublicIP", "publicIp", SettingKind::kQuotedText, &V::PublicIP},
    {"RCONEnabled", "rconEnabled", SettingKind::kBool, &V::RCONEnabled},
    {"RCONPort", "rconPort", SettingKind::kInt, &V::RCONPort},
    {"Region", "region", SettingKind::kQuotedText, &V::Region},
    {"RESTAPIEnabled", "restApiEnabled", SettingKind::kBool, &V::RESTAPIEnabled},
    {"RESTAPIPort", "restApiPort", SettingKind::kInt, &V::RESTAPIPort},
    {"BanListURL", "banListUrl", SettingKind::kQuotedText, &V::BanListURL},
    {"ServerPlayerMaxNum", "serverPlayerMaxNum", SettingKind::kInt, &V::ServerPlayerMaxNum},
    {"bUseAuth", "bUseAuth", SettingKind::kBool, &V::BUseAuth},
    {"bShowPlayerList", "bShowPlayerList", SettingKind::kBool, &V::BShowPlayerList},
    {"ChatPostLimitPerMinute", "chatPostLimitPerMinute", SettingKind::kInt,
     &V::ChatPostLimitPerMinute},
    {"CrossplayPlatforms", "crossplayPlatforms", SettingKind::kRawText, &V::CrossplayPlatforms},
    {"bIsUseBackupSaveData", "bIsUseBackupSaveData", SettingKind::kBool, &V::BIsUseBackupSaveData},
    {"LogFormatType", "logFormatType", SettingKind::kRawText, &V::LogFormatType},
    {"bIsShowJoinLeftMessage", "bIsShowJoinLeftMessage", SettingKind::kBool,
     &V::BIsShowJoinLeftMessage},
    {"SupplyDropSpan", "supplyDropSpan", SettingKind::kInt, &V::SupplyDropSpan},
    {"EnablePredatorBossPal", "enablePredatorBossPal", SettingKind::kBool,
     &V::EnablePredatorBossPal},
    {"MaxBuildingLimitNum", "maxBuildingLimitNum", SettingKind::kInt, &V::MaxBuildingLimitNum},
    {"ServerReplicatePawnCullDistance", "serverReplicatePawnCullDistance", SettingKind::kFloat,
     &V::ServerReplicatePawnCullDistance},
    {"bAllowGlobalPalboxExport", "bAllowGlobalPalboxExport", SettingKind::kBool,
     &V::BAllowGlobalPalboxExport},
    {"bAllowGlobalPalboxImport", "bAllowGlobalPalboxImport", SettingKind::kBool,
     &V::BAllowGlobalPalboxImport},
    {"EquipmentDurabilityDamageRate", "equipmentDurabilityDamageRate", SettingKind::kFloat,
     &V::EquipmentDurabilityDamageRate},
    {"ItemContainerForceMarkDirtyInterval", "itemContainerForceMarkDirtyInterval",
     SettingKind::kFloat, &V::ItemContainerForceMarkDirtyInterval},
    {"PlayerDataPalStorageUpdateCheckTickInterval", "playerDataPalStorageUpdateCheckTickInterval",
     SettingKind::kFloat, &V::PlayerDataPalStorageUpdateCheckTickInterval},
    {"ItemCorruptionMultiplier", "itemCorruptionMultiplier", SettingKind::kFloat,
     &V::ItemCorruptionMultiplier},
    {"MonsterFarmActionSpeedRate", "monsterFarmActionSpeedRate", SettingKind::kFloat,
     &V::MonsterFarmActionSpeedRate},
    {"DenyTechnologyList", "denyTechnologyList", SettingKind::kOptionalRawText,
     &V::DenyTechnologyList},
    {"GuildRejoinCooldownMinutes", "guildRejoinCooldownMinutes", SettingKind::kInt,
     &V::GuildRejoinCooldownMinutes},
    {"AutoTransferMasterCheckIntervalSeconds", "autoTransferMasterCheckIntervalSeconds",
     SettingKind::kFloat, &V::AutoTransferMasterCheckIntervalSeconds},
    {"AutoTransferMasterThresholdDays", "autoTransferMasterThresholdDays", SettingKind::kInt,
     &V::AutoTransferMasterThresholdDays},
    {"MaxGuildsPerFrame", "maxGuildsPerFrame", SettingKind::kInt, &V::MaxGuildsPerFrame},
    {"BlockRespawnTime", "blockRespawnTime", SettingKind::kFloat, &V::BlockRespawnTime},
    {"RespawnPenaltyDurationThreshold", "respawnPenaltyDurationThreshold", SettingKind::kFloat,
     &V::RespawnPenaltyDurationThreshold},
    {"RespawnPenaltyTimeScale", "respawnPenaltyTimeScale", SettingKind::kFloat,
     &V::RespawnPenaltyTimeScale},
    {"bDisplayPvPItemNumOnWorldMap_BaseCamp", "bDisplayPvPItemNumOnWorldMap_BaseCamp",
     SettingKind::kBool, &V::BDisplayPvPItemNumOnWorldMap_BaseCamp},
    {"bDisplayPvPItemNumOnWorldMap_Player", "bDisplayPvPItemNumOnWorldMap_Player",
     SettingKind::kBool, &V::BDisplayPvPItemNumOnWorldMap_Player},
    {"AdditionalDropItemWhenPlayerKillingInPvPMode", "additionalDropItemWhenPlayerKillingInPvPMode",
     SettingKind::kQuotedText, &V::AdditionalDropItemWhenPlayerKillingInPvPMode},
    {"AdditionalDropItemNumWhenPlayerKillingInPvPMode",
     "additionalDropItemNumWhenPlayerKillingInPvPMode", SettingKind::kInt,
     &V::AdditionalDropItemNumWhenPlayerKillingInPvPMode},
    {"bAdditionalDropItemWhenPlayerKillingInPvPMode",
     "bAdditionalDropItemWhenPlayerKillingInPvPMode", SettingKind::kBool,
     &V::BAdditionalDropItemWhenPlayerKillingInPvPMode},
    {"bEnableVoiceChat", "bEnableVoiceChat", SettingKind::kBool, &V::BEnableVoiceChat},
    {"VoiceChatMaxVolumeDistance", "voiceChatMaxVolumeDistance", SettingKind::kFloat,
     &V::VoiceChatMaxVolumeDistance},
    {"VoiceChatZeroVolumeDistance", "voiceChatZeroVolumeDistance", SettingKind::kFloat,
     &V::VoiceChatZeroVolumeDistance},
    {"bAllowEnhanceStat_Health", "bAllowEnhanceStat_Health", SettingKind::kBool,
     &V::BAllowEnhanceStat_Health},
    {"bAllowEnhanceStat_Attack", "bAllowEnhanceStat_Attack", SettingKind::kBool,
     &V::BAllowEnhanceStat_Attack},
    {"bAllowEnhanceStat_Stamina", "bAllowEnhanceStat_Stamina", SettingKind::kBool,
     &V::BAllowEnhanceStat_Stamina},
    {"bAllowEnhanceStat_Weight", "bAllowEnhanceStat_Weight", SettingKind::kBool,
     &V::BAllowEnhanceStat_Weight},
    {"bAllowEnhanceStat_WorkSpeed", "bAllowEnhanceStat_WorkSpeed", SettingKind::kBool,
     &V::BAllowEnhanceStat_WorkSpeed},
    {"bEnableBuildingPlayerUIdDisplay", "bEnableBuildingPlayerUIdDisplay", SettingKind::kBool,
     &V::BEnableBuildingPlayerUIdDisplay},
    {"BuildingNameDisplayCacheTTLSeconds", "buildingNameDisplayCacheTTLSeconds", SettingKind::kInt,
     &V::BuildingNameDisplayCacheTTLSeconds},
}};

// The record's field order differs from the key list only around the server and network keys.
constexpr std::array<uint8_t, kManagedSettingCount> kFieldOrder = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,
    17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,
    34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,
    51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  77,  64,  65,  66,
    67,  68,  69,  70,  71,  72,  73,  78,  76,  74,  75,  79,  80,  81,  82,  83,  84,
    85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101,
    102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118};

// BanListURL is decoded before RESTAPIEnabled and RESTAPIPort; this picks which error is
// reported first when several keys are bad.
constexpr std::array<uint8_t, kManagedSettingCount> kDecodeOrder = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,
    17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,
    34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,
    51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,
    68,  69,  70,  71,  72,  73,  76,  74,  75,  77,  78,  79,  80,  81,  82,  83,  84,
    85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101,
    102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118};

// Copies the ini_key column into an array of its own, because ManagedSettingKeys() hands out a
// span of string_view and a span needs its elements side by side, while in kSpecs the keys are
// interleaved with the other descriptor fields. The function has to stand below kSpecs, which it
// reads during constant evaluation.
constexpr std::array<std::string_view, kManagedSettingCount> MakeKeys() {
  // Each slot starts as an empty view and is then overwritten by the loop, since this array and
  // kSpecs are both sized by kManagedSettingCount.
  std::array<std::string_view, kManagedSettingCount> keys{};
  // The same index on both sides keeps key i equal to the key of row i, so a position in the key
  // list is also a position in SettingSpecs(). Only the view is copied; its characters stay in the
  // string literal of the table, which lives as long as the program, so the copied view cannot
  // dangle.
  for (size_t i = 0; i < kSpecs.size(); ++i) keys[i] = kSpecs[i].ini_key;
  return keys;
}
// Being constexpr, the list is finished before any dynamic initialization runs, so a static object
// in another source file may already use ManagedSettingKeys() in its constructor. A new row in
// kSpecs shows up here with no further edit.
constexpr std::array<std::string_view, kManagedSettingCount> kKeys = MakeKeys();

}  // namespace

// The span refers to kSpecs itself, which has static storage, so callers may keep it, or pointers
// to its elements, for the life of the program. Kind and field of a descriptor have to be read
// together: the field variant has a single string alternative for the three text kinds, so only
// the kind tells whether a string is quoted, raw or allowed to be empty. The compiler does not
// check that the two agree.
std::span<const SettingDescriptor> SettingSpecs() { return kSpecs; }
// Each element is an index into SettingSpecs(), not a key. For example, slot 64 holds 77, so
// ServerPlayerMaxNum is visited just before ServerName, which is row 64; slots 75 to 78 hold 78,
// 76, 74 and 75, which gives bUseAuth, BanListURL, RESTAPIEnabled, RESTAPIPort. The array has to
// stay a permutation of 0 to 118: a repeated index would visit one setting twice and leave another
// out, and the compiler would not notice.
std::span<const uint8_t> FieldOrder() { return kFieldOrder; }
// Also a permutation of the row indexes, but not interchangeable with FieldOrder(). Here only
// slots 74 to 76 leave the table order, holding 76, 74 and 75, while ServerPlayerMaxNum and
// bUseAuth keep their own places at 77 and 78. The element type uint8_t can index at most 256
// rows, far above the present highest index of 118; a larger constant in the braces would be
// rejected as a narrowing conversion.
std::span<const uint8_t> DecodeOrder() { return kDecodeOrder; }

// Scans the table from the top and compares whole keys, case included, without trimming.
// "PublicIP" finds its row, while the JSON spelling "publicIp" or a key with a trailing space
// gives nullptr, so surrounding space has to be removed first, as ParseSettingEntries does for the
// keys it stores. An empty key also gives nullptr as long as every slot of the table is filled.
// Keys must stay unique: of two rows with the same key, only the first could ever be found.
const SettingDescriptor* FindSettingSpec(std::string_view ini_key) {
  // The loop variable has to be a reference. With a copy, the address returned below would point
  // to a local that is gone once the function returns.
  for (const SettingDescriptor& s : kSpecs) {
    // The result points into the constant table, so the caller must not free it and may hold on to
    // it for as long as it likes.
    if (s.ini_key == ini_key) return &s;
  }
  return nullptr;
}

}  // namespace vesk::palworld::internal

namespace vesk::palworld {

// The order matters to callers as well as the content. AddMissingManagedEntries walks this list
// and appends what the settings file lacks in the order given here, so a file without PublicPort
// and ServerName gains ServerName first, after the entries it already had. Adding a key to the
// table also makes it required there: if neither the settings file nor the defaults file holds it,
// the repair fails and names it.
std::span<const std::string_view> ManagedSettingKeys() { return internal::kKeys; }

// Follows the same exact match as FindSettingSpec, so it answers for INI keys only: "RCONPort" is
// managed, "rconPort" is not. Use it when only membership counts; code that needs the kind or the
// field should call FindSettingSpec once and test the pointer, which saves a second scan of the
// table.
bool IsManagedSettingKey(std::string_view ini_key) {
  return internal::FindSettingSpec(ini_key) != nullptr;
}

}  // namespace vesk::palworld
