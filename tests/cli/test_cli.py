"""The command-line tool zorv-gitlab against the sandbox: help, options, results, exit statuses, and
that the access token never reaches the terminal."""

import inspect
import json
import os
import pty
import re
import subprocess
import textwrap
import time
import uuid

import pytest

from zorv_git_gitlab.git import GitlabGit

CLI = os.environ.get("ZORV_CLI_BIN")
pytestmark = pytest.mark.skipif(not CLI, reason="ZORV_CLI_BIN is not set (the tool is not built)")

OPERATIONS = sorted(name for name, member in vars(GitlabGit).items()
                    if isinstance(member, classmethod) and not name.startswith("_"))


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


@pytest.fixture(scope="module")
def run(sandbox):
    """Runs the tool with the sandbox's environment; every output is checked for the token."""
    def _run(*args, env=None, cwd=None, timeout=120):
        environ = sandbox.environ()
        environ.update(env or {})
        done = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, env=environ, cwd=cwd,
                              timeout=timeout)
        for stream in (done.stdout, done.stderr):
            assert sandbox.token not in stream
            if environ.get("GITLAB_TOKEN"):
                assert environ["GITLAB_TOKEN"] not in stream
        return done
    return _run


def on_terminal(sandbox, *args):
    """Runs the tool with standard error on a pseudo-terminal and standard output in a pipe; returns
    the exit status, standard output and what the terminal showed."""
    leader, follower = pty.openpty()
    child = subprocess.Popen([CLI, *map(str, args)], stdout=subprocess.PIPE, stderr=follower, env=sandbox.environ())
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # EIO: the tool, the terminal's last writer, has ended
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    out = child.stdout.read().decode()
    child.stdout.close()
    assert sandbox.token not in out and sandbox.token.encode() not in shown
    return child.wait(timeout=120), out, shown.decode(errors="replace")


@pytest.fixture(scope="module")
def group(sandbox):
    name = unique("cli")
    status, record = sandbox.api("POST", "groups", {"name": name, "path": name})
    assert status == 201, record
    return record["id"]


@pytest.fixture(scope="module")
def project(run, group):
    name = unique("tool")
    done = run("create-project", "--project-name", name, "--group-id", group)
    assert done.returncode == 0, done.stderr
    return name


# --- help --------------------------------------------------------------------------------------

def test_help_lists_every_operation_with_its_purpose():
    done = subprocess.run([CLI, "--help"], capture_output=True, text=True)
    assert done.returncode == 0
    listed = dict(re.findall(r"^  ([a-z_]+) {2,}(\S.*)$", done.stdout, re.M))
    assert sorted(listed) == OPERATIONS
    assert all(len(purpose) > 10 for purpose in listed.values())
    for option in ("--json", "--timeout-connect", "--timeout-stall", "--poll-interval", "--max-tries"):
        assert option in done.stdout


def test_create_branch_help_shows_parameters_and_defaults():
    dashed = subprocess.run([CLI, "create-branch", "--help"], capture_output=True, text=True)
    plain = subprocess.run([CLI, "create_branch", "--help"], capture_output=True, text=True)
    assert dashed.returncode == 0 and dashed.stdout == plain.stdout
    for name in ("--project-name", "--group-id", "--branch-name"):
        assert re.search(rf"^  {name} \S+ REQUIRED", dashed.stdout, re.M), name
    assert re.search(r"^  --ref TEXT=master ", dashed.stdout, re.M)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_options_follow_the_operation_parameters(operation):
    """Every parameter is an option named after it; defaults are the library's."""
    done = subprocess.run([CLI, operation.replace("_", "-"), "--help"], capture_output=True, text=True)
    assert done.returncode == 0
    options = re.findall(r"^  (--[a-z-]+)(?:,--no-[a-z-]+)?(\S*)", done.stdout, re.M)
    shown = {name: rest for name, rest in options if name != "--help"}
    parameters = [p for p in inspect.signature(getattr(GitlabGit, operation)).parameters.values()
                  if p.kind is not p.VAR_KEYWORD]
    assert sorted(shown) == sorted("--" + p.name.replace("_", "-") for p in parameters)
    for p in parameters:
        line = re.search(rf"^  --{p.name.replace('_', '-')}\b.*(?:\n {{20,}}.*)?", done.stdout, re.M).group(0)
        if p.default is inspect.Parameter.empty:
            assert "REQUIRED" in line, line
        elif isinstance(p.default, bool):
            assert f"--no-{p.name.replace('_', '-')}" in line
            assert ("(default: on)" if p.default else "(default: off)") in line, line
        elif p.default is None:
            assert "REQUIRED" not in line and "default: none" in line, line
        else:
            assert f"={p.default} " in line, line


# --- results and exit statuses -----------------------------------------------------------------

def test_found_project_prints_record_and_exits_0(run, group, project):
    pretty = run("get-project-info", "--project-name", project, "--group-id", group)
    assert pretty.returncode == 0, pretty.stderr
    record = json.loads(pretty.stdout)
    assert record["name"] == project and record["namespace"]["id"] == group
    assert len(pretty.stdout.splitlines()) > 3  # indented by default

    # --json: the same record on one line; accepted after the operation as well as before it.
    for args in (["--json", "get-project-info"], ["get-project-info", "--json"]):
        compact = run(*args, "--project-name", project, "--group-id", group)
        assert compact.returncode == 0
        assert compact.stdout.count("\n") == 1 and json.loads(compact.stdout) == record


def test_operation_lines_come_before_the_result(run, group):
    name = unique("sub")
    done = run("create-sub-group", "--group-name", name, "--parent-id", group)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Subgroup created successfully.\ntrue\n"
    found = run("--json", "get-sub-group-id", "--group-name", name, "--parent-id", group)
    assert found.returncode == 0 and isinstance(json.loads(found.stdout), int)
    # --json: standard output holds the result alone, the operation's lines go to standard error.
    other = run("--json", "create-sub-group", "--group-name", unique("sub"), "--parent-id", group)
    assert (other.returncode, other.stdout, other.stderr) == (0, "true\n", "Subgroup created successfully.\n")


def test_operations_without_result_print_only_their_lines(run, group, project):
    done = run("set-project-variable", "--project-name", project, "--group-id", group, "--key", "CLI_VAR",
               "--value", "plain value")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Environment variable CLI_VAR set successfully.\n"
    read = run("--json", "get-project-variable", "--project-name", project, "--group-id", group, "--key", "CLI_VAR")
    assert read.returncode == 0 and json.loads(read.stdout)["value"] == "plain value"
    # --no-overwrite leaves the value alone.
    kept = run("set-project-variable", "--project-name", project, "--group-id", group, "--key", "CLI_VAR",
               "--value", "other", "--no-overwrite")
    assert kept.returncode == 0 and "requested to not overwrite" in kept.stdout
    again = run("--json", "get-project-variable", "--project-name", project, "--group-id", group, "--key", "CLI_VAR")
    assert json.loads(again.stdout)["value"] == "plain value"


def test_nothing_found_exits_1(run, group, project):
    missing = run("get-project-info", "--project-name", unique("absent"), "--group-id", group)
    assert (missing.returncode, missing.stdout) == (1, "null\n")

    deleted = run("delete-project", "--project-name", unique("absent"), "--group-id", group)
    assert deleted.returncode == 1 and "doesn't exist" in deleted.stdout

    # An operation that printed nothing says what it did not find, in one line.
    branch = run("delete-branch", "--project-name", project, "--group-id", group, "--branch-name", "no-such-branch")
    assert (branch.returncode, branch.stdout) == (1, "")
    assert branch.stderr == f"zorv-gitlab: delete_branch: no branch no-such-branch in {project} (not found)\n"

    subgroup = run("get-sub-group-id", "--group-name", unique("absent"), "--parent-id", group)
    assert (subgroup.returncode, subgroup.stdout) == (1, "null\n")


def test_refusal_prints_the_failure_line_and_exits_1(run, group):
    name = unique("dup")
    assert run("create-sub-group", "--group-name", name, "--parent-id", group).returncode == 0
    again = run("create-sub-group", "--group-name", name, "--parent-id", group)
    assert again.returncode == 1
    lines = again.stdout.splitlines()
    assert lines[0].startswith("Failed to create subgroup. Response: ") and lines[-1] == "false"

    # A bad token: the server refuses, the token it was given is not echoed anywhere.
    refused = run("create-sub-group", "--group-name", unique("x"), "--parent-id", group,
                  env={"GITLAB_TOKEN": "glpat-not-a-real-token-123"})
    assert refused.returncode == 1 and "401" in refused.stdout


def test_usage_errors_exit_2(run, group):
    cases = [
        ["create-branch", "--project-name", "p", "--group-id", group],  # --branch-name missing
        ["get-project-info", "--project-name", "p", "--group-id", "twelve"],
        ["no-such-operation"],
        [],
        ["--max-tries", "0", "get-project-info", "--project-name", "p", "--group-id", group],
        ["get-project-info", "--project-name", "p", "--group-id", group, "--bogus"],
    ]
    for args in cases:
        done = run(*args)
        assert done.returncode == 2, (args, done.stdout, done.stderr)
        assert done.stdout == "" and done.stderr, args


def test_errors_exit_3_with_the_message_on_stderr(run, group):
    absent = unique("absent")
    done = run("create-branch", "--project-name", absent, "--group-id", group, "--branch-name", "b")
    assert done.returncode == 3 and done.stdout == ""
    assert absent in done.stderr and "not found" in done.stderr

    unreachable = run("get-project-info", "--project-name", "p", "--group-id", group,
                      env={"GITLAB_HOST": "127.0.0.1:9"})
    assert unreachable.returncode == 3 and "127.0.0.1:9" in unreachable.stderr

    raised = run("get-sub-group-id", "--group-name", absent, "--parent-id", group, "--raise-error")
    assert raised.returncode == 3 and absent in raised.stderr


def test_a_throttled_lookup_exits_3_and_a_throttled_write_goes_out_again(run, sandbox, group, project):
    now = 1_700_000_000 // 3600 * 3600 + 100  # the throttles' clock, stopped 3500 s before the reset
    sandbox.rate_limits(now=now, throttle_authenticated_api_enabled=True,
                        throttle_authenticated_api_requests_per_period=1, throttle_authenticated_api_period_in_seconds=3600)
    try:
        assert sandbox.call("GET", "user").status == 200  # spends the budget of GITLAB_TOKEN's user
        done = run("get-project-info", "--project-name", project, "--group-id", group)
    finally:
        sandbox.rate_limits(reset=True)
    assert done.returncode == 3 and done.stdout == ""
    assert done.stderr.startswith("zorv-gitlab: get_project_info: GET /api/v4/")
    assert "429 Too Many Requests by throttle_authenticated_api" in done.stderr and "3500 s" in done.stderr

    sandbox.fail("POST", rf"^/api/v4/groups/{group}/variables$", 429, "Retry later\n", headers={"Retry-After": "0"})
    sandbox.clear_journal()
    done = run("set-group-variable", "--group-id", group, "--key", "THROTTLED", "--value", "once")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Environment variable THROTTLED set successfully.\n"
    assert [r.status for r in sandbox.requests("POST", "/variables$")] == [429, 201]


def test_clone_errors_never_show_the_token(run, group, project, tmp_path):
    target = tmp_path / "occupied"
    target.mkdir()
    (target / "keep.txt").write_text("mine")
    refused = run("clone-project", "--repo-dir", target, "--project-name", project, "--group-id", group,
                  "--no-overwrite")
    assert refused.returncode == 3 and (target / "keep.txt").exists()

    failed = run("clone-project", "--repo-dir", tmp_path / "w", "--project-name", project, "--group-id", group,
                 "--branch", "no-such-branch")
    assert failed.returncode == 3 and failed.stderr  # git's own message, token blanked out

    cloned = run("--json", "clone-project", "--repo-dir", tmp_path / "w2", "--project-name", project,
                 "--group-id", group)
    assert cloned.returncode == 0, cloned.stderr
    assert json.loads(cloned.stdout) == str(tmp_path / "w2")
    assert (tmp_path / "w2" / "README.md").read_text() == "Hello World"


def test_limits_reach_the_requests(run, sandbox, group, project):
    # One 503 to the project search: retried by default, taken as the answer with --max-tries 1.
    sandbox.add_fault({"method": "GET", "path": "^/api/v4/groups/[0-9]+/projects$", "status": 503, "times": 1})
    assert run("get-project-info", "--project-name", project, "--group-id", group).returncode == 0
    sandbox.add_fault({"method": "GET", "path": "^/api/v4/groups/[0-9]+/projects$", "status": 503, "times": 1})
    single = run("--max-tries", "1", "get-project-info", "--project-name", project, "--group-id", group)
    sandbox.clear_faults()
    assert single.returncode == 1

    # A server that stops answering is given up after the stall limit.
    sandbox.add_fault({"method": "GET", "path": "^/api/v4/groups/[0-9]+/projects$", "action": "hang", "times": 1})
    started = time.monotonic()
    try:
        stalled = run("--timeout-stall", "1", "--max-tries", "1", "get-project-info", "--project-name", project,
                      "--group-id", group, timeout=60)
    finally:
        sandbox.clear_faults()
    assert stalled.returncode == 3 and time.monotonic() - started < 30


def test_tokens_print_as_json_strings(run, group):
    done = run("--json", "create-group-access-token", "--group-id", group, "--token-name", "cli-token")
    assert done.returncode == 0, done.stderr
    assert isinstance(json.loads(done.stdout), str)
    info = run("--json", "get-access-token-info", "--group-id", group, "--token-name", "cli-token")
    assert info.returncode == 0 and json.loads(info.stdout)["name"] == "cli-token"


def test_perform_merge_shows_its_wait_on_a_terminal_unless_json(run, sandbox, group, project):
    project_id = json.loads(run("--json", "get-project-info", "--project-name", project, "--group-id", group
                                ).stdout)["id"]
    sandbox.settings(merge_check_delay_ms=800)  # the check outlasts a few polls
    for mode, shows_wait in (["--json"], False), ([], True):
        branch = unique("feature/cli")
        assert run("create-branch", "--project-name", project, "--group-id", group, "--branch-name", branch
                   ).returncode == 0
        status, _ = sandbox.api("POST", f"projects/{project_id}/repository/files/{branch[-8:]}.txt",
                                {"branch": branch, "content": "merged by the tool\n", "commit_message": "notes"})
        assert status == 201
        request = run("--json", "create-merge-request", "--project-name", project, "--group-id", group,
                      "--title", branch, "--source-branch", branch)
        assert request.returncode == 0, request.stdout
        status, out, shown = on_terminal(sandbox, *mode, "--poll-interval", "0.2", "perform-merge", "--project-name",
                                         project, "--group-id", group, "--merge-request-id",
                                         json.loads(request.stdout)["iid"], "--title", "Merge " + branch)
        assert status == 0, out + shown
        assert json.loads(out)["state"] == "merged"
        assert bool(re.search(r"^INFO: .*checking waiting 0\.2 seconds\r?$", shown, re.M)) == shows_wait, shown


def test_clone_and_upload_show_progress_on_a_terminal_only(run, sandbox, group, project, tmp_path):
    status, out, shown = on_terminal(sandbox, "clone-project", "--repo-dir", tmp_path / "w", "--project-name",
                                     project, "--group-id", group)
    assert (status, json.loads(out)) == (0, str(tmp_path / "w")) and "Receiving objects: 100%" in shown
    (tmp_path / "w" / "notes.txt").write_text("x" * 3000)
    commit = ("commit-project", "--repo-dir", tmp_path / "w", "--commit-message", "notes", "--project-name",
              project, "--remote-branch", "master", "--group-id", group)
    status, out, shown = on_terminal(sandbox, *commit)
    assert status == 0, out + shown
    assert re.search(r"Uploading the commit: 100% \((\d+) of \1 bytes\), done\.", shown), shown
    # Not on a terminal, or with --json: git's and the upload's progress stay off standard error.
    (tmp_path / "w" / "notes.txt").write_text("y" * 3000)
    piped = run(*commit)
    assert piped.returncode == 0 and "Uploading" not in piped.stderr
    (tmp_path / "w" / "notes.txt").write_text("z" * 3000)
    status, out, shown = on_terminal(sandbox, "--json", *commit)
    assert status == 0 and "Uploading" not in shown


def test_bash_completion_offers_operations_and_their_options():
    script = subprocess.run([CLI, "completion", "bash"], capture_output=True, text=True, check=True).stdout
    probe = script + textwrap.dedent("""
        ask() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zorv_gitlab; echo "${COMPREPLY[*]}"; }
        ask zorv-gitlab delete-b
        ask zorv-gitlab --max-tries 2 get-sub-group-id --no-
        ask zorv-gitlab --json delete-branch --branch
        ask zorv-gitlab completion ''
    """)
    done = subprocess.run(["bash", "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.splitlines() == ["delete-branch", "--no-raise-error", "--branch-name", "bash zsh fish"]
    for shell, check in (("zsh", ["zsh", "-n"]), ("fish", ["fish", "-n"])):
        text = subprocess.run([CLI, "completion", shell], capture_output=True, text=True, check=True).stdout
        assert subprocess.run(check, input=text, text=True).returncode == 0, shell


def test_exit_statuses_follow_the_reported_outcome(run, group, project):
    # Nothing to do is a success; a subgroup that is not there is not (though the result is true).
    assert run("tag-project", "--tag-name", "v1", "--project-name", project, "--remote-branch", "master",
               "--group-id", group).returncode == 0
    again = run("tag-project", "--tag-name", "v1", "--project-name", project, "--remote-branch", "master",
                "--group-id", group)
    assert (again.returncode, again.stdout) == (0, "")
    assert again.stderr == f"zorv-gitlab: tag_project: tag v1 exists in {project} (nothing to do)\n"
    assert run("create-branch", "--project-name", project, "--group-id", group, "--branch-name", "twice").returncode == 0
    exists = run("create-branch", "--project-name", project, "--group-id", group, "--branch-name", "twice")
    assert (exists.returncode, exists.stdout) == (0, "null\n")
    assert exists.stderr == f"zorv-gitlab: create_branch: branch twice exists in {project} (nothing to do)\n"
    missing = run("delete-sub-group", "--group-name", unique("absent"), "--parent-id", group)
    assert (missing.returncode, missing.stdout) == (1, "Subgroup Not Found\ntrue\n")


def test_unset_host_is_named(run, sandbox, group):
    environ = {k: v for k, v in sandbox.environ().items() if k != "GITLAB_HOST"}
    done = subprocess.run([CLI, "get-project-info", "--project-name", "p", "--group-id", str(group)],
                          capture_output=True, text=True, env=environ, timeout=60)
    assert done.returncode == 3 and "GITLAB_HOST is not set" in done.stderr and "None" not in done.stderr
