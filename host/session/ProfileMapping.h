// Fills the host's ProfileData record from a profile of the settings file.
#pragma once

#include <string>
#include <vector>

#include "HostSettings.h"
#include "Interface/IDialUpService.h"

namespace dialup_host {

// Every text is converted from UTF-8 and cut to its field's capacity less the NUL; the names
// of the fields that had to be cut are added to *pCut.
void FillProfileData(const SProfile& profile, ProfileData* pData, std::vector<std::string>* pCut);
// Wipes the record (it may hold a password).
void WipeProfileData(ProfileData* pData);

}  // namespace dialup_host
