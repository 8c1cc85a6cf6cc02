#pragma once
// Small pieces the "Super" tab's handlers share.
#include <QString>

namespace brelvane::supertab {

// The prompts Edit8 holds when nothing is chosen.
inline const QString kSelectSuper = "Please, Select the super file !";
inline const QString kSelectSuperFolder = "Select the super folder, please !";
inline const QString kFailed = "Something went wrong .. Check then retry please !";

}  // namespace brelvane::supertab
