/*
 * Words the distance between two dates, such as "2 hr. ago", with ICU. A calendar set to now is
 * asked for the difference to the date, field by field from years down to seconds, and the first
 * non-zero count goes to the formatter with its unit. Both ICU objects live in a hidden Impl
 * behind a mutex, and when either could not be made the text is empty. Two shared formatters are
 * built on first use and kept.
 */
#include "MorvaneAppRules/RelativeTimeText.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <mutex>

namespace morvane {

namespace {

struct Step {
    UCalendarDateFields field;
    URelativeDateTimeUnit unit;
};

// Largest first: the first field in which the dates lie a whole unit apart names the text.
constexpr Step steps[] = {
    {UCAL_YEAR, UDAT_REL_UNIT_YEAR},         {UCAL_MONTH, UDAT_REL_UNIT_MONTH},
    {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK}, {UCAL_DATE, UDAT_REL_UNIT_DAY},
    {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR},  {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE},
    {UCAL_SECOND, UDAT_REL_UNIT_SECOND},
};

// UDate counts milliseconds from 1970, so 1.5 seconds becomes 1500.0.
UDate icuDate(Date date) {
    return date.secondsSince1970() * 1000.0;
}

std::unique_ptr<icu::RelativeDateTimeFormatter> makeFormatter(const icu::Locale& locale,
                                                              RelativeTimePresentation presentation) {
    UErrorCode status = U_ZERO_ERROR;
    const UDateRelativeDateTimeFormatterStyle style =
        presentation == RelativeTimePresentation::fullNamed ? UDAT_STYLE_LONG : UDAT_STYLE_SHORT;
    auto formatter = std::make_unique<icu::RelativeDateTimeFormatter>(locale, nullptr, style,
                                                                      UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return nullptr;
    return formatter;
}

} // namespace

struct RelativeTimeFormatter::Impl {
    Impl(const icu::Locale& locale, icu::TimeZone* zone, RelativeTimePresentation presentation)
        : named(presentation == RelativeTimePresentation::fullNamed) {
        formatter = makeFormatter(locale, presentation);
        // Only the wording falls back to English; the calendar below keeps the locale asked for.
        if (!formatter) formatter = makeFormatter(icu::Locale::getEnglish(), presentation);
        UErrorCode status = U_ZERO_ERROR;
        // The calendar adopts the zone.
        calendar.reset(icu::Calendar::createInstance(zone, locale, status));
        // A null calendar, like a null formatter, is the sign by which text() gives up.
        if (U_FAILURE(status)) calendar.reset();
    }

    // ICU's calendar moves as it counts, so one text is made at a time.
    std::mutex mutex;
    bool named;
    std::unique_ptr<icu::RelativeDateTimeFormatter> formatter;
    std::unique_ptr<icu::Calendar> calendar;
};

RelativeTimeFormatter::RelativeTimeFormatter(RelativeTimePresentation presentation)
    : impl_(std::make_unique<Impl>(icu::Locale::getDefault(), icu::TimeZone::createDefault(), presentation)) {
}

RelativeTimeFormatter::RelativeTimeFormatter(std::string_view localeID, std::string_view timeZoneID,
                                             RelativeTimePresentation presentation) {
    // ICU takes a null-terminated id, which a string_view does not promise.
    const std::string locale(localeID);
    const icu::UnicodeString zone = icu::UnicodeString::fromUTF8(timeZoneID);
    // An unknown id gives ICU's "Etc/Unknown" zone, which counts as UTC.
    impl_ = std::make_unique<Impl>(icu::Locale::createCanonical(locale.c_str()),
                                   icu::TimeZone::createTimeZone(zone), presentation);
}

// Defaulted here, where Impl is complete, as destroying it requires.
RelativeTimeFormatter::~RelativeTimeFormatter() = default;

std::string RelativeTimeFormatter::text(Date date, Date now) const {
    const double apart = date.secondsSince(now);
    // The difference of two infinite dates is NaN, so this one test catches that case too.
    if (!std::isfinite(apart) || !impl_->formatter || !impl_->calendar) return {};
    const std::lock_guard lock(impl_->mutex);
    UErrorCode status = U_ZERO_ERROR;
    icu::Calendar& calendar = *impl_->calendar;
    // Set anew for each text, because the counting for the last one may have left the calendar
    // moved.
    calendar.setTime(icuDate(now), status);
    const UDate target = icuDate(date);
    int32_t amount = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Step& step : steps) {
        // From 12:00, a date at 09:30 the same day gives 0 for year, month, week and day, then -2
        // for hours, where the loop stops: whole units are counted and the 30 minutes dropped.
        amount = calendar.fieldDifference(target, step.field, status);
        unit = step.unit;
        if (U_FAILURE(status)) return {};
        if (amount != 0) break;
    }
    // A zero is signed so that now itself reads as just past, never as "in 0 sec.".
    const double offset = amount == 0 && apart <= 0 ? -0.0 : double(amount);
    icu::UnicodeString formatted;
    // format may use a word such as "yesterday" where formatNumeric gives "1 day ago".
    if (impl_->named)
        impl_->formatter->format(offset, unit, formatted, status);
    else
        impl_->formatter->formatNumeric(offset, unit, formatted, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

const RelativeTimeFormatter& relativeTimeFormatter() {
    // The default locale and zone are read when this is first built, so a later change of either
    // is not seen.
    static const RelativeTimeFormatter shared;
    return shared;
}

const RelativeTimeFormatter& namedRelativeTimeFormatter() {
    static const RelativeTimeFormatter shared(RelativeTimePresentation::fullNamed);
    return shared;
}

std::string relativeTimeText(Date date) {
    return relativeTimeFormatter().text(date, Date::now());
}

} // namespace morvane
