# The agent's bridge to one warm LibreOffice. Run by /usr/bin/python3 (Debian's python3-uno
# imports only there) with: SOFFICE PROFILE_DIR PROFILE_URL PIPE_NAME. It starts LibreOffice in
# its own process group (so the agent stops both with one signal to the group), connects over
# UNO and then converts one document per request line on descriptor 3:
#
#   request: {"in": "file:///...", "out": "file:///...pdf"}
#   answer:  {"ok": true} | {"ok": false, "code": N, "error": "...", "alive": bool}
#
# The first line it writes is {"ready": true, "office": PID} or a start failure
# {"ok": false, "code": N, "error": "..."}. End of file on descriptor 3 (the agent stopped, or
# ended in any way) shuts LibreOffice down and ends the bridge.

# Only what starting LibreOffice needs is imported before it starts: the first document waits for
# every millisecond spent here.
import os
import subprocess
import sys


# The settings a new profile starts with. Macros: the highest security level and execution off.
# The last version: LibreOffice runs its graphics self-tests at every start of a profile that
# has not seen this version yet, and a headless start never records it; they cost seconds.
FIRST_SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>
%s</oor:items>
"""
LAST_VERSION = """<item oor:path="/org.openoffice.Setup/Product"><prop oor:name="ooSetupLastVersion" oor:op="fuse"><value>%s</value></prop></item>
"""


def product_version(soffice):
    try:
        with open(os.path.join(os.path.dirname(os.path.realpath(soffice)), "bootstraprc"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("ProductKey="):
                    words = [w for w in line.split("=", 1)[1].split() if w[:1].isdigit()]
                    return ".".join(words[0].split(".")[:2]) if words else None
    except OSError:
        return None
    return None


def prepare_profile(soffice, profile_dir):
    settings = os.path.join(profile_dir, "user", "registrymodifications.xcu")
    if os.path.exists(settings):
        return
    os.makedirs(os.path.dirname(settings), mode=0o700, exist_ok=True)
    version = product_version(soffice)
    with open(settings, "w", encoding="utf-8") as f:
        f.write(FIRST_SETTINGS % (LAST_VERSION % version if version else ""))


def main():
    soffice, profile_dir, profile_url, pipe_name = sys.argv[1:5]
    profile_error = start_error = None
    try:
        prepare_profile(soffice, profile_dir)
    except OSError as e:
        profile_error = "the profile cannot be prepared: %s" % e

    # Started before the UNO import, so LibreOffice boots while Python loads the bridge.
    if not profile_error:
        try:
            office = subprocess.Popen(
                [soffice, "--headless", "--invisible", "--norestore", "--nolockcheck", "--nologo", "--nodefault",
                 "-env:UserInstallation=" + profile_url,
                 "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % pipe_name],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError as e:
            start_error = "%s: %s" % (soffice, e.strerror)

    import json
    import select
    import signal
    import socket
    import threading
    import time

    channel = socket.socket(fileno=3)
    reader = channel.makefile("rb")

    def send(message):
        channel.sendall(json.dumps(message).encode() + b"\n")

    if profile_error or start_error:
        send({"ok": False, "code": 1, "error": start_error or profile_error})
        os._exit(1)

    def end(code):
        # Whatever the office left behind (oosplash's soffice.bin) shares our process group.
        try:
            os.killpg(0, signal.SIGKILL)
        finally:
            os._exit(code)

    # The agent gone (closed the channel, or ended without a word) while a conversion holds
    # this thread: give the loop below the chance to close LibreOffice cleanly, then end all.
    def watch_agent():
        watch = select.poll()
        watch.register(channel.fileno(), select.POLLRDHUP)
        while not watch.poll():
            pass
        time.sleep(10)
        end(0)

    threading.Thread(target=watch_agent, daemon=True).start()

    try:
        import uno
        from com.sun.star.beans import PropertyValue
        from com.sun.star.connection import NoConnectException
    except Exception as e:
        send({"ok": False, "code": 1, "error": "the Python UNO bridge is missing: %s" % e})
        end(1)

    def prop(name, value):
        p = PropertyValue()
        p.Name = name
        p.Value = value
        return p

    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    url = "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe_name
    while True:
        try:
            context = resolver.resolve(url)
            break
        except NoConnectException:
            if office.poll() is not None:
                send({"ok": False, "code": office.returncode, "error": "LibreOffice ended before it listened"})
                end(1)
            time.sleep(0.005)
    desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)

    # Macros never run in this profile, whatever a document asks: the highest security level and
    # macro execution off, on top of NEVER_EXECUTE on every load below. Written only when the
    # profile does not have them yet, which spares every later start the writing.
    provider = context.ServiceManager.createInstanceWithContext(
        "com.sun.star.configuration.ConfigurationProvider", context)

    def settle(node_path, values):
        node = provider.createInstanceWithArguments(
            "com.sun.star.configuration.ConfigurationUpdateAccess", (prop("nodepath", node_path),))
        info = node.getPropertySetInfo()
        changed = False
        for name, value in values:
            if info.hasPropertyByName(name) and node.getPropertyValue(name) != value:
                node.setPropertyValue(name, value)
                changed = True
        if changed:
            node.commitChanges()
        return changed

    product = provider.createInstanceWithArguments(
        "com.sun.star.configuration.ConfigurationAccess", (prop("nodepath", "/org.openoffice.Setup/Product"),))
    changed = settle("/org.openoffice.Office.Common/Security/Scripting",
                     (("MacroSecurityLevel", 3), ("DisableMacrosExecution", True)))
    changed = settle("/org.openoffice.Setup/Product",
                     (("ooSetupLastVersion", product.getPropertyValue("ooSetupVersion")),)) or changed
    if changed:
        provider.flush()

    send({"ready": True, "office": office.pid})

    load_properties = (
        prop("Hidden", True),
        prop("ReadOnly", True),
        prop("MacroExecutionMode", 0),  # com.sun.star.document.MacroExecMode.NEVER_EXECUTE
        prop("UpdateDocMode", 0),       # com.sun.star.document.UpdateDocMode.NO_UPDATE
    )
    filters = (
        ("com.sun.star.presentation.PresentationDocument", "impress_pdf_Export"),
        ("com.sun.star.sheet.SpreadsheetDocument", "calc_pdf_Export"),
        ("com.sun.star.text.GenericTextDocument", "writer_pdf_Export"),
        ("com.sun.star.drawing.DrawingDocument", "draw_pdf_Export"),
    )

    for line in reader:
        try:
            request = json.loads(line)
        except ValueError:
            send({"ok": False, "code": 2, "error": "unreadable request", "alive": True})
            continue
        document = None
        try:
            document = desktop.loadComponentFromURL(request["in"], "_blank", 0, load_properties)
            if document is None:
                raise RuntimeError("LibreOffice could not open the document")
            export = next((f for service, f in filters if document.supportsService(service)), None)
            if export is None:
                raise RuntimeError("LibreOffice has no PDF export for this kind of document")
            document.storeToURL(request["out"], (prop("FilterName", export),))
            answer = {"ok": True}
        except Exception as e:
            message = getattr(e, "Message", "") or str(e) or type(e).__name__
            alive = office.poll() is None
            answer = {"ok": False, "code": 1 if alive else office.returncode, "error": message, "alive": alive}
        finally:
            if document is not None:
                try:
                    document.close(True)
                except Exception:
                    pass
        # A bridge that lost its office cannot convert again: the agent starts a new pair.
        if not answer.get("alive", True):
            send(answer)
            end(1)
        try:
            desktop.getCurrentFrame()
        except Exception:
            answer["alive"] = False
            send(answer)
            end(1)
        send(answer)

    # The agent closed the channel: leave LibreOffice the chance to write its profile.
    try:
        desktop.terminate()
        office.wait(5)
    except Exception:
        pass
    end(0)


if __name__ == "__main__":
    try:
        main()
    finally:
        # An error the loop did not expect must not leave LibreOffice running without its agent.
        os.killpg(0, 9)
