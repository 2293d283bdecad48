/*
 * Maps each error kind to a fixed Persian sentence, with the detail appended where one is carried.
 */
#include "desktop_error.h"

namespace varnok {

// U+200C (zero-width non-joiner) is part of three of these texts.
std::string DesktopError::text() const {
    switch (kind) {
    case Kind::InvalidUrl:
        return "نشانی نامعتبر است";
    case Kind::UnsupportedUrl:
        return "این نوع نشانی پشتیبانی نمی\u200cشود";
    case Kind::OpenFailed:
        return "باز کردن نشانی ممکن نشد";
    case Kind::UpdateFailed:
        return "بررسی یا نصب به\u200cروزرسانی ممکن نشد: " + detail;
    case Kind::InvalidNotification:
        return "اعلان نامعتبر است";
    case Kind::SettingsFailed:
        return "ذخیره تنظیمات ممکن نشد: " + detail;
    }
    // Reached only by a value outside the enumeration; without a default, compilers can warn about
    // an unhandled kind.
    return {};
}

} // namespace varnok
