#include "launch_request.h"

namespace tarnwick {

std::u16string build_environment_block(std::u16string_view app_name) {
    return u"TARNWICK_APPNAME=" + std::u16string(app_name) + u'\0' + u'\0';
}

SysError application_name_for(const NativeString& path, NativeString& name) {
    name = path;
    return SysError{};
}

std::u16string file_name_of(std::u16string_view path) {
    size_t start = path.find_last_of(u"\\/");
    return std::u16string(start == std::u16string_view::npos ? path : path.substr(start + 1));
}

std::u16string quoted_for_message(std::u16string_view text) { return u"\"" + std::u16string(text) + u"\""; }

}  // namespace tarnwick
