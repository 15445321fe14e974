"""The README's Python example runs as shown, from data/raw, and its C++
example is the one the installed-tree test builds and runs."""

import re
import subprocess
import sys

from conftest import SOURCE


def fenced_blocks(language):
    return re.findall(r"```" + language + r"\n(.*?)```", (SOURCE / "README.md").read_text(), re.S)


def test_python_example_runs_as_shown(raw_copy):
    example = fenced_blocks("python")
    example = [block for block in example if "import stereo_rectify" in block]
    assert len(example) == 1
    result = subprocess.run([sys.executable, "-c", example[0]], cwd=raw_copy,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("(") and "uint8 Q:" in result.stdout
    assert (raw_copy / "rectified/left/left01.png").exists()
    assert (raw_copy / "rectified/right/right01.png").exists()


def test_cpp_example_is_the_built_one():
    blocks = [block for block in fenced_blocks("cpp") if "stereo_rectify.hpp" in block]
    assert blocks == [(SOURCE / "examples/cpp/main.cpp").read_text()]


def test_batch_example_prints_what_is_shown(raw_copy):
    """The worked example of stereo-rectify-batch: the command as shown, its
    JSON as shown but for the times."""
    import json
    import os
    commands = [block for block in fenced_blocks("sh")
                if "--output-dir rectified --json left01.jpg right01.jpg" in block]
    assert len(commands) == 1
    command = commands[0].splitlines()[-1].split()
    assert command[0] == "stereo-rectify-batch"
    result = subprocess.run([os.environ["STEREO_RECTIFY_BATCH"], *command[1:]], cwd=raw_copy,
                            capture_output=True, text=True, timeout=120, check=True)
    shown = [block for block in fenced_blocks("json") if block.startswith('{"output_dir"')]
    assert len(shown) == 1
    printed, expected = json.loads(result.stdout), json.loads(shown[0])
    printed.pop("stage_seconds")
    expected.pop("stage_seconds")
    assert printed == expected


def test_every_shell_example_on_the_bundled_data_runs(tmp_path):
    """Each shell example that starts in data/ runs as shown, in a copy of the
    data, with the built tools first on PATH (the Dask example has a test of
    its own); the six-argument tool's success is its exit status 1."""
    import os
    import shutil
    shutil.copytree(SOURCE / "data", tmp_path / "data")
    tools = os.path.dirname(os.environ["STEREO_RECTIFY_BATCH"])
    environment = dict(os.environ, PATH=tools + ":/usr/bin:" + os.environ["PATH"])
    examples = [block for block in fenced_blocks("sh")
                if block.startswith("cd data/") and "dask_rectify" not in block]
    assert len(examples) >= 4
    for block in examples:
        last = block.strip().splitlines()[-1]
        expected = 1 if "&& stereo-rectify T.txt" in last else 0
        result = subprocess.run(["bash", "-c", block], cwd=tmp_path, env=environment,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == expected, (block, result.stdout, result.stderr)


def plain_blocks():
    """The README's fenced blocks without a language: shown output."""
    blocks, current, language = [], None, None
    for line in (SOURCE / "README.md").read_text().splitlines(keepends=True):
        if line.startswith("```"):
            if current is None:
                current, language = [], line[3:].strip()
            else:
                if not language:
                    blocks.append("".join(current))
                current = None
        elif current is not None:
            current.append(line)
    return blocks


def test_shown_outputs_are_what_the_tools_print(tmp_path):
    """The sample's six-argument run, its inspect report and the refused scale
    print what the README shows."""
    import os
    import shutil
    shutil.copytree(SOURCE / "data" / "sample", tmp_path / "sample")
    tools = os.path.dirname(os.environ["STEREO_RECTIFY_BATCH"])
    arguments = ["T.txt", "K_left.txt", "K_right.txt", "left.png", "right.png"]

    def shown(start):
        found = [block for block in plain_blocks() if block.startswith(start)]
        assert len(found) == 1, start
        return found[0]

    def run(tool, *extra):
        return subprocess.run([os.path.join(tools, tool), *arguments, *extra], cwd=tmp_path / "sample",
                              capture_output=True, text=True, timeout=120)

    assert run("stereo-rectify", "1.0").stdout == shown("Opening parameters files...")
    assert run("stereo-rectify-inspect", "1.0").stdout == shown("output size ")
    assert run("stereo-rectify-inspect", "-1").stderr == shown("Invalid scale factor -1")
