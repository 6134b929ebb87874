/*
 * Passes the settings to the shared record formatter for their text form.
 */
#include "quorvel/core/storage/app_settings.h"

#include "quorvel/core/storage/record_text.h"

namespace quorvel::core {

std::string AppSettings::ToString() const { return RecordText("AppSettings", *this); }

}  // namespace quorvel::core
