// The pages the router serves itself, byte for byte as browsers receive them.
#pragma once

#include "server/Reply.h"

namespace App {

// The links and the form action are the router's keys: each query must equal a string compared in
// OnGet, and "postecho" must contain the word OnPost looks for. A link changed here alone would
// silently lead back to the home page.
inline constexpr auto kHomePage = HTTPServer::DemoPage(
    "<body>"
    "<p>Your first web server written using Tessaloom</p>"
    "<p>1. Post example<form action=\"./postecho\" method=\"post\"><label for=\"fname\">Data:</label><br>"
    "<input type=\"text\" id=\"data\" name=\"data\" value=\"test\"><input type=\"submit\" value=\"Submit\">"
    "</form></p>"
    "<p><a href=\".?basic\">2. Basic authentication example</a></p>"
    "<p><a href=\".?ntlm\">3. NTLM authentication example</a></p>"
    "<p><a href=\".?negotiate\">4. Negotiate authentication example</a></p>"
    "<p><a href=\".?digest\">5. Digest authentication example</a></p>"
    "<p><a href=\".?cookie\">5. Cookie authentication example</a></p>"
    "<p><a href=\".?dir_listing\">6. Directory listing and Get file example</a></p>"
    "</body></html>");

// ReadAccountForm looks up the fields by their name attributes, "username" and "password";
// renaming one here makes every submission be refused as not valid. The logout form has no fields
// because the SID cookie tells which login to end.
inline constexpr auto kLoginFormPage = HTTPServer::DemoPage(
    "<p><h1>Login</h1><form action=\"./LoginCookie\" method=\"post\">"
    "<label for=\"username\">Username: </label><input type=\"text\" id=\"username\" name=\"username\" value=\"\"><br>"
    "<label for=\"password\">Password: </label><input type=\"password\" id=\"password\" name=\"password\" value=\"\">"
    "<br><input type=\"submit\" value=\"Submit\"></form>"
    "<p><h1>Logout</h1><form action=\"./LogoutCookie\" method=\"post\"><input type=\"submit\" value=\"Submit\"></form>"
    "<p><h1>Create Account</h1><form action=\"./CreateAccount\" method=\"post\">"
    "<label for=\"username\">Username: </label><input type=\"text\" id=\"username\" name=\"username\" value=\"\"><br>"
    "<label for=\"password\">Password: </label><input type=\"password\" id=\"password\" name=\"password\" value=\"\">"
    "<br><input type=\"submit\" value=\"Submit\"></form></html>");

// Sent together with kClearLoginCookie, so the browser drops its cookie as it shows this text.
inline constexpr auto kLoggedOutPage =
    HTTPServer::DemoPage("<p>You have been logged out. Click <a href=\".?cookie\">here</a> to login again.</html>");

// Clears the browser's login cookie; the login it named ends on the server too.
inline constexpr auto kClearLoginCookie = HTTPServer::ExpiredCookie("SID");

}  // namespace App
