"""The cookie login in a real browser: Chromium, driven by Playwright, clicks
through the forms of "?cookie" exactly as a person would."""
import browser

SCENARIO = r"""
const visited = [];
const text = async () => (await page.textContent('body')).trim();
async function submit(action, fields) {
  const form = page.locator(`form[action="./${action}"]`);
  for (const [name, value] of Object.entries(fields)) {
    await form.locator(`input[name="${name}"]`).fill(value);
  }
  await Promise.all([page.waitForNavigation(), form.locator('input[type="submit"]').click()]);
  visited.push(page.url());
  return text();
}

await page.goto(baseUrl + '?cookie');
const forms = await page.locator('h1').allTextContents();

const created = await submit('CreateAccount', { username: 'Ada Lovelace', password: 'Analytical Engine 1843' });
await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: 'here' }).click()]);
const backAtForms = page.url();

const loggedIn = await submit('LoginCookie', { username: 'Ada Lovelace', password: 'Analytical Engine 1843' });
await page.screenshot({ path: `${artifacts}/cookie-logged-in.png`, fullPage: true });
const cookies = (await context.cookies()).filter((c) => c.name === 'SID');

await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: 'here' }).click()]);
const homeUrl = page.url();
const home = await text();
await page.screenshot({ path: `${artifacts}/cookie-home-page.png`, fullPage: true });

await page.goto(baseUrl + '?cookie');
const loggedOut = await submit('LogoutCookie', {});
const cookiesAfterLogout = (await context.cookies()).filter((c) => c.name === 'SID');

const response = await page.goto(baseUrl + '?cookie_homepage');
const redirectedTo = page.url();
const redirectedForms = await page.locator('h1').allTextContents();
const redirectStatus = (await response.request().redirectedFrom()?.response())?.status() ?? null;

return { forms, created, backAtForms, loggedIn, cookies, homeUrl, home, loggedOut,
         cookiesAfterLogout, redirectedTo, redirectedForms, redirectStatus, visited };
"""


def test_create_log_in_see_home_page_log_out_in_chromium(tessaloom):
    server = tessaloom()
    result = browser.run(SCENARIO, server.url)

    assert result["forms"] == ["Login", "Logout", "Create Account"]
    assert result["created"] == "This new account has been created. Click here to login."
    assert result["backAtForms"] == server.url + "?cookie"
    assert result["loggedIn"] == "You are now logged in. Click here to access the home page."
    assert len(result["cookies"]) == 1
    sid = result["cookies"][0]
    assert len(sid["value"]) == 32 and sid["httpOnly"]
    assert sid["sameSite"] == "Lax" and not sid["secure"]  # logged in over http
    assert result["homeUrl"] == server.url + "?cookie_homepage"
    assert result["home"] == "This page is the home page for Cookie authentication"
    assert result["loggedOut"] == "You have been logged out. Click here to login again."
    assert result["cookiesAfterLogout"] == []
    assert result["redirectStatus"] == 302
    assert result["redirectedTo"] == server.url + "?cookie"
    assert result["redirectedForms"] == ["Login", "Logout", "Create Account"]
    assert (browser.ARTIFACTS / "cookie-logged-in.png").stat().st_size > 0

    out = server.output()
    assert 'with username: "Ada Lovelace"' in out
    assert "Login attempt was successful\n" in out
    assert "Logging out user\n" in out
    assert sid["value"] not in out
    assert "Analytical Engine 1843" not in out
