#pragma once
// User-facing texts looked up by key in the language table compiled into the executable,
// the product's display name, and the embedded resources by file name.
//
// The table holds one section per language: a line with the language code, then lines of
// key, tabs, "=" and text (a backslash-n pair stands for a line break), then an empty line.
// Every look-up scans the table from its start; look-ups are rare.

#include <wx/string.h>

// The embedded resource of that name, decoded as UTF-8; "" for a name this build does not
// carry. Only "language.txt" is embedded.
wxString getResource(const wxString& name);

// The text of `key` in the section of `language` of `table`, or "" when that section has
// no such key (or no text for it).
wxString findTranslationIn(const wxString& table, const wxString& key, const wxString& language);

// The text of `key` for `language` in `table`, else its "EN-US" text, else the key itself.
wxString translateIn(const wxString& table, const wxString& key, const wxString& language);

// findTranslationIn over the embedded table.
wxString loadTranslations(const wxString& key, const wxString& language);

// The text of `key` for the current language of the embedded table, falling back to
// "EN-US" and then to the key itself.
wxString translate(const wxString& key);

// The language that start-up chose ("" until then). Safe from any thread.
wxString currentLanguage();
void setCurrentLanguage(const wxString& language);

wxString makeProductDisplayName();
