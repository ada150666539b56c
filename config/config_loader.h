// Finding and loading the user's configuration file at start-up and on reload requests.
#pragma once
#include <windows.h>
#include <cstddef>

// Loads the file named on the command line (g_bXmlLocation / g_szXmlLocation), else
// CorvaneConfig.xml under the user's application data; hands the reconnect setting to the
// options object. 0 when loaded, -1 otherwise.
int LoadXMLConfig();

// "<application data>\Ferrowyn\Ferrowyn Corvane\CorvaneConfig.xml", creating the folder.
// False when the folder cannot be found or made, or the path does not fit.
bool GetDefaultXMLConfigPath(wchar_t* pszPath, size_t nCapacity);
// The same under a given base folder instead of the application-data folder.
bool BuildXMLConfigPath(const wchar_t* pszBaseFolder, wchar_t* pszPath, size_t nCapacity);

// Loads the given file into g_objXMLConfig (null: the default location), with the log lines
// of LoadXMLConfig but without the reconnect hand-off. 0 or -1.
int LoadXMLConfigFrom(const wchar_t* pszPath);
