// The extensions of attachments that are saved, never opened: compared with the lower-cased last extension.
#pragma once

#include <array>
#include <string_view>

// The extensions of attachments that are saved, never opened: compared with the lower-cased last extension.
namespace commands {
inline constexpr std::array<std::string_view, 97> RISKY_EXTENSIONS = {
    "exe",        "msi",          "msp",        "msix",      "msixbundle",  "appx",
    "appxbundle", "appinstaller", "bat",        "cmd",       "com",         "scr",
    "pif",        "ps1",          "ps1xml",     "psm1",      "psd1",        "vbs",
    "vbe",        "vb",           "js",         "jse",       "mjs",         "ws",
    "wsf",        "wsh",          "wsc",        "sct",       "hta",         "chm",
    "hlp",        "lnk",          "url",        "scf",       "inf",         "jar",
    "jnlp",       "sh",           "bash",       "zsh",       "fish",        "csh",
    "run",        "bin",          "out",        "appimage",  "desktop",     "deb",
    "rpm",        "flatpak",      "flatpakref", "snap",      "apk",         "dmg",
    "pkg",        "app",          "command",    "reg",       "cpl",         "msc",
    "dll",        "ocx",          "sys",        "drv",       "iso",         "img",
    "vhd",        "vhdx",         "udf",        "gadget",    "application", "settingcontent-ms",
    "library-ms", "search-ms",    "theme",      "themepack", "xll",         "wll",
    "py",         "pyw",          "pyc",        "pyz",       "pl",          "rb",
    "php",        "lua",          "ahk",        "au3",       "diagcab",     "diagpkg",
    "mht",        "mhtml",        "svg",        "html",      "htm",         "xhtml",
    "shtml"};
}  // namespace commands
