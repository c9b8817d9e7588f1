#pragma once

#include <QString>

// The keyword shown for a code of CStunClientHelper::DetectNatType; the
// empty string for a code outside the classification.
QString natTypeKeyword(int natTypeCode);
