// Resource identifiers of Corvane.exe (and of the Chinese resource library, which
// carries the same ids). Included by corvane.rc and by the program's C++ code, so it
// holds preprocessor lines only.
//
// Naming:
//   IDS_*  string table          IDR_*  menu resource      IDM_*  menu commands
//   IDI_*  icons                 IDB_*  bitmaps             IDD_*  dialog templates
//   IDC_*  dialog controls (IDC_<DIALOG>_<CONTROL>, except the names the login and
//          certificate dialogs have always used)
//
// The string ids are one number space with the status and error codes of the tunnel
// program (0-87, 121-122, 1001-1062, 4001-4020): a code it reports, or a non-zero
// result of the command pipe, is shown as the string with that id.
#ifndef CORVANE_RES_RESOURCE_H
#define CORVANE_RES_RESOURCE_H

// ---------------------------------------------------------------------------------
// String table (language 0x409)
// ---------------------------------------------------------------------------------

// Results of connecting and logging in, reported by the tunnel program
#define IDS_SUCCESS                              0
#define IDS_CONNECT_ERROR                        1
#define IDS_CREATE_SOCKET_ERROR                  2
#define IDS_BAD_HOST                             3
#define IDS_CONNECT_SERVER_ERROR                 4
#define IDS_SEND_ERROR                           5
#define IDS_RECV_ERROR                           6
#define IDS_SSL_CONNECT_ERROR                    7
#define IDS_SSL_CLOSED                           8
#define IDS_SELECT_ERROR                         9
#define IDS_PROTOCOL_MISMATCH                    10
#define IDS_LOGIN_FAILED                         11
#define IDS_LOGIN_TIMEOUT                        12

// Certificate source question: Yes = USB-key certificate, No = file certificate, Cancel = give up
#define IDS_ASK_CERT_SOURCE                      13

// Password change results, the "Question" caption, the missing virtual adapter
#define IDS_CHANGE_PWD_FAILED                    14
#define IDS_CHANGE_PWD_TIMEOUT                   15
#define IDS_CHANGE_PWD_OK                        16
#define IDS_CHANGE_PWD_RESPONSE_ERROR            17
#define IDS_QUESTION                             18
#define IDS_NO_VIRTUAL_NIC                       19

// Tunnel set-up, key exchange, keep-alive and memory errors of the tunnel program
#define IDS_SEND_CLIENT_INFO_ERROR               21
#define IDS_SEND_CLIENT_INFO_TIMEOUT             22
#define IDS_SET_CLIENT_PARAMS_ERROR              23
#define IDS_SET_CLIENT_PARAMS_TIMEOUT            24
#define IDS_SEND_NEW_KEY_ERROR                   31
#define IDS_SEND_NEW_KEY_TIMEOUT                 32
#define IDS_TUNNEL_SETUP_ERROR                   41
#define IDS_TUNNEL_SOCKET_ERROR                  42
#define IDS_TUNNEL_BIND_ERROR                    43
#define IDS_TUNNEL_SOCKET_IO_ERROR               44
#define IDS_TUNNEL_ROUTE_ERROR                   45
#define IDS_KEEPALIVE_ERROR                      51
#define IDS_KEEPALIVE_TIMEOUT                    52
#define IDS_MEMORY_ALLOC_ERROR                   61
#define IDS_MEMORY_FREE_ERROR                    62

// Message processing errors and the server's reasons for disconnecting
#define IDS_PROCESS_REQUEST_ERROR                71
#define IDS_PROCESS_IP_SETTING_ERROR             72
#define IDS_PROCESS_ROUTE_SETTING_ERROR          73
#define IDS_PROCESS_KEY_ERROR                    74
#define IDS_PARSE_REQUEST_ERROR                  75
#define IDS_PROCESS_DISCONNECT_ERROR             76
#define IDS_SERVER_DISCONNECT_TIMEOUT            77
#define IDS_SERVER_DISCONNECT_CONFIG             78
#define IDS_SERVER_DISCONNECT_LOGIN_ELSEWHERE    79
#define IDS_FORCED_DISCONNECT                    80
#define IDS_PROCESS_RESPONSE_ERROR               81
#define IDS_PROCESS_AUTH_RESPONSE_ERROR          82
#define IDS_PROCESS_CLIENT_INFO_RESPONSE_ERROR   83
#define IDS_PROCESS_KEY_RESPONSE_ERROR           84
#define IDS_UNKNOWN_PAYLOAD_TYPE                 86
#define IDS_UNKNOWN_MESSAGE_TYPE                 87

// Messages of the front end itself
#define IDS_CONNECTION_HISTORY_EXISTS            89
#define IDS_INVALID_ALIAS                        90
#define IDS_SERVICE_CONNECT_FAILED               91
#define IDS_ERROR_COMMAND                        92
#define IDS_ALREADY_STARTED                      93
#define IDS_INVALID_HOST                         94
#define IDS_INVALID_PORT                         95
#define IDS_USERNAME_EMPTY                       96
#define IDS_PASSWORD_EMPTY                       97
#define IDS_PIN_EMPTY                            98
#define IDS_USBKEY_PIN_INVALID                   99
#define IDS_CERT_NOT_FOUND                       100
#define IDS_ASK_INSTALL_NEW_VERSION              101
#define IDS_ASK_UPDATE_NOW                       102
#define IDS_IP_NOT_IN_GATEWAY_NETWORK            103
#define IDS_IP_CONFLICT                          104
#define IDS_ASK_START_SERVICE                    105
#define IDS_MULTIPLE_TUNNELS                     106
#define IDS_USBKEY_REMOVED                       108

// Capacity, WMI, administrator rights and GM token messages
#define IDS_SERVER_CAPACITY_EXCEEDED             121
#define IDS_VSYS_CAPACITY_EXCEEDED               122
#define IDS_WMI_NOT_RUNNING                      130
#define IDS_NOT_ADMINISTRATOR                    131
#define IDS_GM_CERT_INVALID                      132
#define IDS_GM_PIN_INCORRECT                     133
#define IDS_GM_PIN_LOCKED                        134
#define IDS_GM_PIN_TOO_SHORT                     135

// Dialog titles
#define IDS_TITLE_ABOUT                          151
#define IDS_TITLE_NETWORK_INFO                   152
#define IDS_TITLE_LOG                            153
#define IDS_TITLE_DEBUG                          154
#define IDS_TITLE_LOGIN                          155  // same text as IDS_LOGIN (430)
#define IDS_TITLE_LOGIN_MODE                     156
#define IDS_TITLE_NEW_PASSWORD                   157

// Options dialog texts and the login-mode names of the connection editor
#define IDS_TITLE_OPTIONS                        349
#define IDS_OPTIONS_ROOT                         350  // root item of the Options tree
#define IDS_OPTIONS_GENERAL                      351
#define IDS_OPTIONS_SAVED_CONNECTION             352
#define IDS_MODE_PASSWORD                        353
#define IDS_MODE_PASSWORD_UKEY                   354
#define IDS_ASK_DELETE_CONNECTION                355
#define IDS_ASK_CHANGE_CONNECTION                356
#define IDS_ASK_ADD_CONNECTION                   357
#define IDS_CONNECTION_EXISTS                    358
#define IDS_ASK_CHANGE_SETTING                   359
#define IDS_MODE_UKEY                            360
#define IDS_MODE_GM_PASSWORD                     361
#define IDS_MODE_GM_PASSWORD_UKEY                362
#define IDS_MODE_GM_UKEY                         363

// Checks of the saved-connection editor and of auto login
#define IDS_PORT_OUT_OF_RANGE                    400
#define IDS_AUTOLOGIN_NO_PASSWORD                401
#define IDS_AUTOLOGIN_NO_PIN                     402
#define IDS_AUTOLOGIN_NO_CONNECTION              403
#define IDS_INPUT_SERVER                         404
#define IDS_INPUT_USER                           405

// Login button texts and server-certificate states
#define IDS_LOGIN                                430  // login dialog caption when idle
#define IDS_LOGGING_IN                           431  // login dialog caption when busy
#define IDS_SERVER_CERT_CHANGED                  450
#define IDS_SERVER_CERT_EXPIRED                  451
#define IDS_SERVER_CERT_NOT_YET_VALID            452

// SMS prompt texts
#define IDS_MORE_HELP                            501
#define IDS_LESS_HELP                            502
#define IDS_SMS_CODE_REAPPLIED                   503
#define IDS_REAPPLY                              504

// Results and questions reported by the server
#define IDS_ASK_SERVER_CERT_CHANGED              1001
#define IDS_SERVER_CONNECTION_TIMEOUT            1002
#define IDS_SERVER_INCOMPATIBLE                  1003
#define IDS_CERT_ERROR                           1004
#define IDS_NO_CLIENT_CERT                       1005
#define IDS_USER_OR_PASSWORD_ERROR               1006
#define IDS_HARDWARE_ID_ERROR                    1007
#define IDS_ASK_SERVER_CERT_NOT_YET_VALID        1008
#define IDS_ASK_SERVER_CERT_EXPIRED              1009
#define IDS_CLIENT_CERT_SUBJECT_ERROR            1010
#define IDS_LOGGED_IN_ELSEWHERE                  1011
#define IDS_HOST_CHECK_FAILED                    1012
#define IDS_CHANGE_PWD_FORBIDDEN                 1015
#define IDS_AAA_TIMEOUT                          1016
#define IDS_PASSWORDS_MISMATCH                   1017
#define IDS_REQUIRED_FIELD                       1018  // same text as IDS_RSA_PIN_REQUIRED (1038)
#define IDS_CURRENT_PASSWORD_ERROR               1019
#define IDS_NO_IP_RESOURCE                       1020
#define IDS_IP_IN_USE                            1021
#define IDS_PASSWORD_UNCHANGED                   1022
#define IDS_CODE_REQUIRED                        1023  // "Required field cannot be left blank!" (SMS and two-step prompts)
#define IDS_SMS_TIMEOUT                          1024
#define IDS_SMS_REAPPLY_LIMIT                    1025
#define IDS_SMS_RETRY_LIMIT                      1026
#define IDS_SMS_DEVICE_ERROR                     1027
#define IDS_SMS_WRONG_CODE                       1028
#define IDS_SMS_WRONG_PHONE                      1029
#define IDS_SMS_IDLE_LOGOUT                      1030
#define IDS_CERT_NO_CN                           1032
#define IDS_LOGIN_MODE_MISMATCH                  1033
#define IDS_RSA_PIN_SET                          1034
#define IDS_RSA_PIN_FAILED                       1035
#define IDS_RSA_PIN_TIMEOUT                      1036
#define IDS_RSA_PIN_MISMATCH                     1037
#define IDS_RSA_PIN_REQUIRED                     1038
#define IDS_RSA_PIN_LENGTH                       1039
#define IDS_RSA_NEXT_TOKENCODE                   1040
#define IDS_PASSWORD_CHINESE                     1041
#define IDS_ASK_REPLACE_SERVER_CERT              1042
#define IDS_NETMASK_ERROR                        1043
#define IDS_CHANGE_PWD_RETRY                     1044
#define IDS_ACCOUNT_LOCKED                       1045  // holds one %s (the time the lock ends)
#define IDS_IDLE_LOGOUT                          1047
#define IDS_TWO_STEP_WRONG_CODE                  1048
#define IDS_TWO_STEP_SERVER_ERROR                1049
#define IDS_TWO_STEP_TIMEOUT                     1050
#define IDS_TWO_STEP_LIMIT                       1051
#define IDS_PASSWORD_EXPIRED                     1060
#define IDS_PASSWORD_HISTORY                     1061
#define IDS_PASSWORD_EXPIRES_SOON                1062  // holds one %s (number of days)

// Network Information labels, state names, interface types, lock-out message
#define IDS_TAB_GENERAL                          1121
#define IDS_TAB_INTERFACE                        1122  // "Interface" tab title; 1127 is the route column of the same text
#define IDS_TAB_ROUTE                            1123
#define IDS_ROUTE_DESTINATION                    1124
#define IDS_ROUTE_NETMASK                        1125
#define IDS_ROUTE_GATEWAY                        1126
#define IDS_ROUTE_INTERFACE                      1127  // route list column; same text as IDS_TAB_INTERFACE
#define IDS_ROUTE_METRIC                         1128
#define IDS_STATE_CONNECTED                      1129
#define IDS_STATE_DISCONNECTED                   1130
#define IDS_STATE_CONNECTING                     1131
#define IDS_STATE_UNKNOWN                        1132  // state name; IDS_UNKNOWN (1148) has the same text
#define IDS_IP_MANUAL                            1133
#define IDS_IP_DHCP                              1134
#define IDS_ADAPTER_UP                           1135
#define IDS_ADAPTER_DOWN                         1136
#define IDS_IFTYPE_OTHER                         1137
#define IDS_IFTYPE_ETHERNET                      1138
#define IDS_IFTYPE_TOKEN_RING                    1139
#define IDS_IFTYPE_FDDI                          1140
#define IDS_IFTYPE_PPP                           1141
#define IDS_IFTYPE_LOOPBACK                      1142
#define IDS_IFTYPE_SLIP                          1143
#define IDS_IFTYPE_INVALID                       1144
#define IDS_STATE_DISCONNECTING                  1147
#define IDS_UNKNOWN                              1148  // "Unknown" protocol or compression algorithm
#define IDS_STATE_RECONNECTING                   1149
#define IDS_LOGIN_LOCKED_OUT                     1150  // holds one %s (the time the lock ends)

// Local errors of the tunnel program
#define IDS_CREATE_TIMER_FAILED                  4001
#define IDS_SET_TIMER_ERROR                      4002
#define IDS_WAIT_OBJECTS_ERROR                   4003
#define IDS_TUNNEL_IO_EXCEPTION                  4004
#define IDS_OPEN_LOG_FAILED                      4005
#define IDS_AUTOLOGIN_EMPTY_PASSWORD             4006
#define IDS_VERSION_MISMATCH                     4010
#define IDS_INCORRECT_RESPONSE                   4020

// Fallback text
#define IDS_INCORRECT_FUNCTION                   65535

// ---------------------------------------------------------------------------------
// Menus
// ---------------------------------------------------------------------------------
#define IDR_TRAY_MENU                            109
#define TRAY_MENU_POS_TRAY                       0   // submenu "Corvane": the tray menu
#define TRAY_MENU_POS_PROFILE                    1   // submenu "profile": Options tree menu

// Commands of submenu 0 (tray), in menu order
#define IDM_NETWORK_INFO                         40007
#define IDM_LOG                                  40009
#define IDM_DEBUG                                40014
#define IDM_ABOUT                                40010
#define IDM_CONNECT                              40011
#define IDM_DISCONNECT                           40012
#define IDM_OPTION                               40022
#define IDM_EXIT                                 40013
// Commands of submenu 1 (Options tree)
#define IDM_ADD_USER                             40020
#define IDM_DELETE_USER                          40021
// Main-window commands without an item in the menu resource
#define IDM_RUN_AT_LOGON                         40015
#define IDM_AUTO_LOGIN                           40016
#define IDM_OPEN_URL                             40023  // inserted at run time (portal)
#define IDM_CHANGE_PASSWORD                      40024  // inserted at run time
#define IDM_RECONNECT                            40029
#define IDM_FORGOT_PASSWORD                      40031  // inserted at run time
// Position at which Change Password and Forgot Password are inserted (between
// Connect and Disconnect) and of the portal item
#define TRAY_MENU_POS_INSERT                     6
#define TRAY_MENU_POS_URL                        9

// ---------------------------------------------------------------------------------
// Icons (group icons, language 0x409)
// ---------------------------------------------------------------------------------
#define IDI_MAIN                                 101  // main window class icon
#define IDI_DISCONNECTED                         102
#define IDI_CONNECTING                           103  // also reconnecting
#define IDI_CONNECTED                            104  // connected, no traffic
#define IDI_CONNECTED_TRAFFIC                    141  // connected, packets moved
#define IDI_DISCONNECTING                        144

// ---------------------------------------------------------------------------------
// Bitmaps (language 0x804)
// ---------------------------------------------------------------------------------
#define IDB_ABOUT_LOGO                           147
#define IDB_ABOUT_BANNER                         148
#define IDB_NETINFO_BANNER                       149
#define IDB_LOGIN_BANNER                         150  // the four login templates

// ---------------------------------------------------------------------------------
// Dialog templates (language 0x409)
// ---------------------------------------------------------------------------------
#define IDD_ABOUT                                110
#define IDD_LOGIN                                111  // user name, password
#define IDD_NETINFO_GENERAL                      112  // page: statistics
#define IDD_NETINFO_ROUTE                        113  // page: routes
#define IDD_LOG                                  114
#define IDD_LOGIN_PIN                            115  // USB-key PIN only
#define IDD_LOGIN_CERT_FILE                      116  // certificate file, no fields
#define IDD_NETWORK_INFO                         119
#define IDD_NETINFO_INTERFACE                    122  // page: interface
#define IDD_SELECT_CERT                          129
#define IDD_DEBUG                                138
#define IDD_LOGIN_PASSWORD_PIN                   139  // user name, password, PIN
#define IDD_LOGIN_MODE                           140
#define IDD_CHANGE_PASSWORD                      144
#define IDD_SMS_AUTH                             145
#define IDD_RSA_PIN                              146
#define IDD_USBKEY_PIN                           150
#define IDD_OPTIONS                              158
#define IDD_OPTIONS_GENERAL                      159  // page
#define IDD_OPTIONS_CONNECTION                   160  // page: saved-connection editor
#define IDD_TWO_STEP_VERIFY                      161
#define IDD_SELECT_GM_CERT                       505

// ---------------------------------------------------------------------------------
// Dialog controls. Ids repeat between dialogs; each dialog has its own names.
// Buttons that use IDOK (1) or IDCANCEL (2) have no name of their own.
// ---------------------------------------------------------------------------------
#ifndef IDC_STATIC
#define IDC_STATIC                               (-1)
#endif

// Login dialogs 111, 115, 116, 139 (Login is IDOK)
#define IDC_USERNAME                             1001
#define IDC_PASSWORD                             1002
#define IDC_SERVER                               1003
#define IDC_PORT                                 1004
// winuser.h names a cursor IDC_PIN when WINVER >= 0x0606; the dialog control wins here.
#ifdef IDC_PIN
#undef IDC_PIN
#endif
#define IDC_PIN                                  1005
#define IDC_SAVED_CONNECTION                     1053
#define IDC_MODE                                 1061
#define IDC_LOGIN_TEST                           1064  // hidden button: opens Options
#define IDC_LOGIN_CANCEL                         440
// Labels of the login fields, grayed with them
#define IDC_LOGIN_CONNECTION_LABEL               1092
#define IDC_LOGIN_SERVER_LABEL                   1093
#define IDC_LOGIN_PORT_LABEL                     1094
#define IDC_LOGIN_USERNAME_LABEL                 1095
#define IDC_LOGIN_PASSWORD_LABEL                 1096
#define IDC_LOGIN_PIN_LABEL                      1097

// USB Key PIN 150
#define IDC_USBKEY_PIN                           1005

// Select Certificate 129
#define IDC_CERT_LIST                            10001
#define IDC_CERT_UPDATE                          10002
#define IDC_USE_DEFAULT_CERT                     10003
#define IDC_USE_USBKEY_CERT                      10004
#define IDC_USE_FILE_CERT                        10005

// GM Select Certificate 505
#define IDC_GM_ENC_CN                            510
#define IDC_GM_SIGN_CN                           511
#define IDC_GM_DEVICE                            516
#define IDC_GM_APPLICATION                       517
#define IDC_GM_CONTAINER                         518

// Login Mode 140
#define IDC_LOGINMODE_PASSWORD                   1058  // TLS/SSL radio buttons
#define IDC_LOGINMODE_PASSWORD_PIN               1059
#define IDC_LOGINMODE_PIN                        1060
#define IDC_LOGINMODE_GM_PASSWORD                501   // GMSSL radio buttons
#define IDC_LOGINMODE_GM_PASSWORD_PIN            502
#define IDC_LOGINMODE_GM_PIN                     503
#define IDC_LOGINMODE_GROUP_GM                   508
#define IDC_LOGINMODE_GROUP_TLS                  509
#define IDC_SELECT_CERT                          1054  // "Select Cert" (also Options page 159)
#define IDC_SELECT_GM_CERT                       504   // "Select GuoMi Cert" (also page 159)

// SMS Auth 145 (Verify is IDOK)
#define IDC_SMS_CODE                             1059
#define IDC_SMS_HINT                             1061
#define IDC_SMS_HELP_TOGGLE                      1063
#define IDC_SMS_HELP_TEXT                        1064
#define IDC_SMS_HELP_LABEL                       1065
#define IDC_SMS_MESSAGE                          1066
#define IDC_SMS_REAPPLY                          1067

// PIN Configuration 146
#define IDC_RSAPIN_PIN                           1086
#define IDC_RSAPIN_CONFIRM                       1087
#define IDC_RSAPIN_OK                            1088
#define IDC_RSAPIN_CANCEL                        1089

// two-step verification 161 (Verify is IDOK)
#define IDC_TWOSTEP_PROMPT                       521
#define IDC_TWOSTEP_CODE                         522
#define IDC_TWOSTEP_MESSAGE                      1066

// Change Password 144
#define IDC_CHPWD_OK                             1054
#define IDC_CHPWD_CANCEL                         1055
#define IDC_CHPWD_USER                           1056
#define IDC_CHPWD_CURRENT                        1057
#define IDC_CHPWD_NEW                            1058
#define IDC_CHPWD_CONFIRM                        1059

// About 110
#define IDC_ABOUT_VERSION                        1057

// Log 114
#define IDC_LOG_TEXT                             1030
#define IDC_LOG_CLEAR                            1042
#define IDC_LOG_DETAIL                           1048

// Debug 138
#define IDC_DEBUG_OFF                            1043  // "Undebug"
#define IDC_DEBUG_BASIC                          1045
#define IDC_DEBUG_PACKETS                        1046
#define IDC_DEBUG_EVENTS                         1047

// Network Information 119
#define IDC_NETINFO_TAB                          1026

// Network Information page 112 (General): values, then section labels
#define IDC_STAT_DURATION                        1003
#define IDC_STAT_STATUS                          1004
#define IDC_STAT_COMPRESSION                     1013
#define IDC_STAT_CIPHER                          1020
#define IDC_STAT_SERVER                          1021
#define IDC_STAT_CLIENT                          1022
#define IDC_STAT_PACKETS_RECV                    1023
#define IDC_STAT_RATIO_SENT                      1027
#define IDC_STAT_BYTES_SENT                      1028
#define IDC_STAT_PACKETS_SENT                    1045
#define IDC_STAT_BYTES_RECV                      1046
#define IDC_STAT_RATIO_RECV                      1047
#define IDC_STAT_VERSION                         1049
#define IDC_STAT_ADDRESS_LABEL                   1005  // "Address Information"
#define IDC_STAT_CRYPTO_LABEL                    1006  // "Crypto Suite"
#define IDC_STAT_PACKETS_LABEL                   1007  // "Tunnel Packets"
#define IDC_STAT_STATUS_LABEL                    1008  // "Connection Status"
#define IDC_STAT_BYTES_LABEL                     1009  // "Tunnel Bytes"
#define IDC_STAT_TIME_LABEL                      1010  // "Connected Time"
#define IDC_STAT_RATIO_LABEL                     1011  // "Compress Ratio"
#define IDC_STAT_COMPRESS_LABEL                  1012  // "IPCompress"

// Network Information page 122 (Interface)
#define IDC_IF_WINS_LIST                         1020
#define IDC_IF_NAME                              1031
#define IDC_IF_ADDRESS_TYPE                      1032
#define IDC_IF_ADDRESS                           1033
#define IDC_IF_NETMASK                           1034
#define IDC_IF_TYPE                              1035
#define IDC_IF_GATEWAY                           1036
#define IDC_IF_MAC                               1037
#define IDC_IF_DHCP_SERVER                       1038
#define IDC_IF_DHCP_LABEL                        1039
#define IDC_IF_STATUS                            1040
#define IDC_IF_DNS_LIST                          1041

// Network Information page 113 (Route)
#define IDC_ROUTE_LABEL                          1016
#define IDC_ROUTE_LIST                           1019

// Corvane Options 158
#define IDC_OPTIONS_TREE                         1063
#define IDC_OPTIONS_PAGE_FRAME                   1065  // hidden group frame: page area

// Options page 159 (General); also uses IDC_SELECT_CERT and IDC_SELECT_GM_CERT
#define IDC_OPT_AUTO_START                       1066
#define IDC_OPT_AUTO_LOGIN                       1067
#define IDC_OPT_DEFAULT_CONNECTION               1068
#define IDC_OPT_DEFAULT_CONNECTION_LABEL         1098  // grayed with the list
#define IDC_OPT_AUTO_RECONNECT                   1072
#define IDC_OPT_APPLY                            1080  // also on page 160
#define IDC_OPT_CLOSE                            1085  // also on page 160

// Options page 160 (saved-connection editor); also uses IDC_OPT_APPLY, IDC_OPT_CLOSE
#define IDC_CONN_PORT                            1004
#define IDC_CONN_PROX_DETECT                     1051
#define IDC_CONN_DELETE                          1052
#define IDC_CONN_NAME                            1070
#define IDC_CONN_SERVER                          1071
#define IDC_CONN_USERNAME                        1073
#define IDC_CONN_PASSWORD                        1074
#define IDC_CONN_PIN                             1075
#define IDC_CONN_LOGIN_MODE                      1076
#define IDC_CONN_REM_PASSWORD                    1077
#define IDC_CONN_REM_PIN                         1078
#define IDC_CONN_PASSWORD_LABEL                  1090  // grayed with its field
#define IDC_CONN_PIN_LABEL                       1091

#endif // CORVANE_RES_RESOURCE_H
