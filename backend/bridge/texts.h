#pragma once
// The bridge subsystem's operator texts, kept in one place, and the texts of the failures that
// have no operator message of their own (a missing or malformed profile).
namespace brisolt::bridge_texts {

inline constexpr const char* kAbsent =
    "Bridge USB absent. Rebranchez-le puis recherchez les appareils.";
inline constexpr const char* kFirmwareAltered = "Le firmware du bridge est incomplet ou altéré.";
inline constexpr const char* kApplicationPartition = "Partition application incompatible.";
inline constexpr const char* kNotQualified =
    "Carte non qualifiée pour ce firmware. Aucun flash effectué. TQ Deck 4 et 7 utilisent des "
    "firmwares distincts.";
inline constexpr const char* kProtection =
    "Protection de la carte incompatible. Aucun flash effectué.";
inline constexpr const char* kFlashSize = "Mémoire flash différente du profil TQ Bridge USB.";
inline constexpr const char* kLayout =
    "Partitionnement non reconnu : installation initiale de cette carte non prise en charge. "
    "Aucune écriture effectuée.";
inline constexpr const char* kIdentityNotConfirmed = "Identité du bridge non confirmée.";
inline constexpr const char* kProtectedChanged = "Vérification des zones protégées échouée.";
inline constexpr const char* kReady =
    "TQ Bridge USB identifié. Le remplacement du programme nécessite votre confirmation.";
inline constexpr const char* kDone =
    "TQ Bridge USB installé et vérifié. Réglages et zones usine conservés.";

// "The bridge profile <path>: <cause>", or "The bridge profile <path>: "<key>" <fault>".
inline constexpr const char* kTheProfile = "The bridge profile ";
inline constexpr const char* kProfileNotObject = " is not a JSON object";
inline constexpr const char* kKeyMissing = "is missing";
inline constexpr const char* kKeyNotNumber = "is not a number";
inline constexpr const char* kKeyNotString = "is not a string";
inline constexpr const char* kKeyEmpty = "is empty";
inline constexpr const char* kKeyNotLowerCase =
    "has upper-case letters (the flashing tool prints the board's MAC in lower case)";

}  // namespace brisolt::bridge_texts
