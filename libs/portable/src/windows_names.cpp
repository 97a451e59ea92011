#include "windows_names.h"

#include "text.h"

namespace tarnwick {
namespace {

// The upper case that Windows file systems compare the unit of a name with,
// where it is an ASCII letter: a-z, and the two other units whose simple
// upper case is one (dotless i, long s). Every other unit is returned as it
// is, which is enough to compare a name with ASCII names.
char16_t ascii_upper(char16_t unit) {
    if (unit >= u'a' && unit <= u'z') return static_cast<char16_t>(unit - u'a' + u'A');
    if (unit == u'\u0131') return u'I';
    if (unit == u'\u017F') return u'S';
    return unit;
}

bool same_ignoring_case(std::u16string_view name, std::u16string_view upper_ascii) {
    if (name.size() != upper_ascii.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (ascii_upper(name[i]) != upper_ascii[i]) return false;
    }
    return true;
}

// CON, NUL, COM1 and the rest open a device instead of a file, with or
// without an extension and with trailing spaces before it.
bool reserved_device_name(std::u16string_view name) {
    std::u16string_view stem = name.substr(0, name.find(u'.'));
    while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
    for (std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
        if (same_ignoring_case(stem, device)) return true;
    }
    if (stem.size() != 4 || !(same_ignoring_case(stem.substr(0, 3), u"COM") ||
                              same_ignoring_case(stem.substr(0, 3), u"LPT"))) {
        return false;
    }
    const char16_t digit = stem[3];
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
}

// Windows' own packages and components keep folders named so.
bool microsoft_dot(std::u16string_view name) { return same_ignoring_case(name.substr(0, 10), u"MICROSOFT."); }

// True when `name` is a folder that Windows itself keeps in Local AppData
// or begins with "Microsoft.", ignoring letter case.
bool windows_keeps_folder(std::u16string_view name) {
    // What Windows itself keeps directly in Local AppData, the legacy
    // junctions among them; a removal of any of these wipes data of Windows
    // or of other software.
    for (std::u16string_view kept :
         {u"MICROSOFT", u"PACKAGES", u"TEMP", u"PROGRAMS", u"VIRTUALSTORE", u"CRASHDUMPS", u"D3DSCACHE",
          u"CONNECTEDDEVICESPLATFORM", u"PLACEHOLDERTILELOGOFOLDER", u"PUBLISHERS", u"ISOLATEDSTORAGE", u"COMMS",
          u"HISTORY", u"APPLICATION DATA", u"LOW", u"TEMPORARY INTERNET FILES"}) {
        if (same_ignoring_case(name, kept)) return true;
    }
    return microsoft_dot(name);
}

}  // namespace

std::u16string windows_name_problem(std::u16string_view name) {
    if (name.empty()) return u"empty name";
    if (name == u"." || name == u"..") return u"'" + std::u16string(name) + u"' is not a file name";
    if (!is_well_formed_utf16(name)) return u"the name is not valid UTF-16";
    for (char16_t unit : name) {
        if (unit < 0x20) return u"the name contains a control character, which Windows does not allow";
        if (unit == u'<' || unit == u'>' || unit == u':' || unit == u'"' || unit == u'/' || unit == u'\\' ||
            unit == u'|' || unit == u'?' || unit == u'*') {
            return u"the name contains '" + std::u16string(1, unit) + u"', which Windows does not allow in names";
        }
    }
    if (name.back() == u'.' || name.back() == u' ') {
        return u"the name ends in a dot or a space, which Windows removes from names";
    }
    if (reserved_device_name(name)) return u"'" + std::u16string(name) + u"' is a reserved device name on Windows";
    if (name.size() > 255) return u"the name is longer than 255 UTF-16 units, the limit of Windows";
    return {};
}

std::u16string app_folder_problem(std::u16string_view name) {
    if (std::u16string problem = windows_name_problem(name); !problem.empty()) return problem;
    const std::u16string_view own = u"; give the application a folder of its own, such as its name";
    // tarnwick-pack.exe keeps its stream cache there.
    if (same_ignoring_case(name, u"TARNWICK-PACK")) {
        return u"'" + std::u16string(name) +
               u"' is the folder of the Windows toolkit's stream cache in Local AppData, and --silent-install "
               u"would remove it with everything in it" +
               std::u16string(own);
    }
    if (!windows_keeps_folder(name)) return {};
    if (microsoft_dot(name)) {
        return u"names beginning with 'Microsoft.' belong to folders of Windows in Local AppData, and "
               u"--silent-install would remove such a folder with everything in it" +
               std::u16string(own);
    }
    return u"'" + std::u16string(name) +
           u"' is a folder that Windows keeps in Local AppData, and --silent-install would remove it with "
           u"everything in it" +
           std::u16string(own);
}

}  // namespace tarnwick
