#Requires -Version 5.1
#Requires -RunAsAdministrator
<#
.SYNOPSIS
Installs tavrin-agent as the Windows service TavrinAgent ("Tavrin Agent") and starts it.

.DESCRIPTION
Copies the agent to %ProgramFiles%\Tavrin\tavrin-agent.exe (and frpc.exe beside it when
-FrpcPath is given), registers the service (automatic start) and runs the agent's own
install step, as the MSI does: it makes %ProgramData%\Tavrin the agent's own (owner,
protected access list for the service's virtual account NT SERVICE\TavrinAgent, SYSTEM and
Administrators; a folder someone else prepared, or a link, is refused), stores the device
token there without echoing it, creates the empty device-id file a fresh device activates
into, and sets the service's account, quoted program path, bounded recovery (restart after
5 s, 30 s and 2 min, then stay stopped) and preshutdown time. Then it starts the service.
The install step also writes to %ProgramData%\Tavrin\tavrin-agent.log.

The MSI (tavrin-agent-<version>-x64.msi) is the usual way to install; this script is for
scripted installs.

Run again to upgrade or to change settings: the service is stopped, updated and
started again; an existing device id is kept.

.PARAMETER ExePath
The agent to install. Default: tavrin-agent.exe beside this script.

.PARAMETER TokenFile
A file holding the device token. With neither -TokenFile nor -Token the token is
asked for (input hidden).

.PARAMETER Token
The device token as a SecureString, e.g. (Read-Host -AsSecureString).

.PARAMETER ControlApiUrl
The control-plane base URL. Default: the agent's built-in URL.

.PARAMETER ProxyUrl
Outbound proxy (http://, https:// or socks5://, with user:password@ if needed). Kept in
%ProgramData%\Tavrin\proxy.url, never in the service's command line; without it an
existing proxy.url is removed.

.PARAMETER FrpcPath
The tunnel client (frpc.exe) to install as %ProgramFiles%\Tavrin\frpc.exe.

.EXAMPLE
.\install.ps1 -ExePath .\tavrin-agent.exe -TokenFile .\device.token -FrpcPath .\frpc.exe
#>
[CmdletBinding(DefaultParameterSetName = 'Prompt')]
param(
    [string] $ExePath = (Join-Path $PSScriptRoot 'tavrin-agent.exe'),

    [Parameter(ParameterSetName = 'TokenFile', Mandatory = $true)]
    [string] $TokenFile,

    [Parameter(ParameterSetName = 'Token', Mandatory = $true)]
    [System.Security.SecureString] $Token,

    [string] $ControlApiUrl,
    [string] $ProxyUrl,
    [string] $FrpcPath
)

Set-StrictMode -Version 3.0
$ErrorActionPreference = 'Stop'

$ServiceName = 'TavrinAgent'
$DisplayName = 'Tavrin Agent'
# A 32-bit PowerShell sees "Program Files (x86)" as ProgramFiles; the agent is 64-bit.
$ProgramFilesDir = if ($env:ProgramW6432) { $env:ProgramW6432 } else { $env:ProgramFiles }
$InstallDir = Join-Path $ProgramFilesDir 'Tavrin'
$DataDir = Join-Path $env:ProgramData 'Tavrin'
$ExeTarget = Join-Path $InstallDir 'tavrin-agent.exe'
$FrpcTarget = Join-Path $InstallDir 'frpc.exe'
$TokenTarget = Join-Path $DataDir 'device.token'
$DeviceIdTarget = Join-Path $DataDir 'device.id'
$ProxyTarget = Join-Path $DataDir 'proxy.url'
$InstallStepArg = '--tavrin-internal-install'

function ConvertTo-PlainText {
    param([System.Security.SecureString] $Secure)
    $bstr = [System.Runtime.InteropServices.Marshal]::SecureStringToBSTR($Secure)
    try {
        return [System.Runtime.InteropServices.Marshal]::PtrToStringBSTR($bstr)
    } finally {
        [System.Runtime.InteropServices.Marshal]::ZeroFreeBSTR($bstr)
    }
}

# The service command line quotes every value: none may hold a double quote or end in
# a backslash (which would escape the closing quote).
function Format-Argument {
    param([string] $Value)
    if ($Value.Contains('"') -or $Value.EndsWith('\')) {
        throw "Cannot put this value on the service command line: $Value"
    }
    return '"' + $Value + '"'
}

function Assert-Url {
    param([string] $Name, [string] $Value, [string[]] $Schemes)
    $uri = $null
    if ($Value -match '\s' -or -not [System.Uri]::TryCreate($Value, [System.UriKind]::Absolute, [ref] $uri) -or
        $Schemes -notcontains $uri.Scheme) {
        # The value itself may hold a password: do not print it.
        throw "$Name must be an absolute URL starting with $($Schemes -join '://, ')://"
    }
}

function Resolve-ExistingFile {
    param([string] $Name, [string] $Path)
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) { throw "$Name not found: $Path" }
    return (Resolve-Path -LiteralPath $Path).ProviderPath
}

function Copy-Program {
    param([string] $Source, [string] $Target)
    if ([string]::Equals($Source, $Target, [System.StringComparison]::OrdinalIgnoreCase)) { return }
    Copy-Item -LiteralPath $Source -Destination $Target -Force
    Unblock-File -LiteralPath $Target
}

# --- check the input before anything changes
$ExeSource = Resolve-ExistingFile 'ExePath' $ExePath
$FrpcSource = $null
if ($FrpcPath) { $FrpcSource = Resolve-ExistingFile 'FrpcPath' $FrpcPath }
if ($ControlApiUrl) { Assert-Url 'ControlApiUrl' $ControlApiUrl @('https', 'http') }
if ($ProxyUrl) { Assert-Url 'ProxyUrl' $ProxyUrl @('http', 'https', 'socks5') }

switch ($PSCmdlet.ParameterSetName) {
    'TokenFile' {
        $tokenSource = Resolve-ExistingFile 'TokenFile' $TokenFile
        $plainToken = [System.IO.File]::ReadAllText($tokenSource).Trim()
    }
    'Token' { $plainToken = (ConvertTo-PlainText $Token).Trim() }
    default { $plainToken = (ConvertTo-PlainText (Read-Host -Prompt 'Device token' -AsSecureString)).Trim() }
}
if (-not $plainToken) { throw 'The device token is empty.' }

# --- stop a running copy so its program can be replaced
$service = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($service -and $service.Status -ne 'Stopped') {
    Write-Host "Stopping $ServiceName"
    Stop-Service -Name $ServiceName -Force
    $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
}

# --- program files
if (-not (Test-Path -LiteralPath $InstallDir -PathType Container)) {
    New-Item -ItemType Directory -Path $InstallDir | Out-Null
}
Copy-Program $ExeSource $ExeTarget
if ($FrpcSource) {
    Copy-Program $FrpcSource $FrpcTarget
} elseif (-not (Test-Path -LiteralPath $FrpcTarget -PathType Leaf)) {
    Write-Warning "No frpc.exe at $FrpcTarget yet: tunnels cannot start until it is there (-FrpcPath)."
}

# --- the service
$commandLine = @(
    (Format-Argument $ExeTarget),
    '-device-token-file', (Format-Argument $TokenTarget),
    '-device-id-file', (Format-Argument $DeviceIdTarget),
    '-frpc-path', (Format-Argument $FrpcTarget)
)
if ($ControlApiUrl) { $commandLine += @('-control-api-url', (Format-Argument $ControlApiUrl)) }
if ($ProxyUrl) { $commandLine += @('-proxy-url-file', (Format-Argument $ProxyTarget)) }
$binaryPath = $commandLine -join ' '

if ($service) {
    # Windows PowerShell 5.1 has no Set-Service -BinaryPathName, and passing quoted
    # values through sc.exe config is unreliable: change the service through WMI.
    $wmiService = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
    $result = Invoke-CimMethod -InputObject $wmiService -MethodName Change -Arguments @{
        DisplayName = $DisplayName
        PathName    = $binaryPath
        StartMode   = 'Automatic'
    }
    if ($result.ReturnValue -ne 0) { throw "Updating service $ServiceName failed (Win32_Service.Change: $($result.ReturnValue))" }
    Write-Host "Updated service $ServiceName"
} else {
    # Registered as LocalSystem; the install step moves it to its virtual account.
    New-Service -Name $ServiceName -DisplayName $DisplayName -BinaryPathName $binaryPath `
        -StartupType Automatic | Out-Null
    Write-Host "Registered service $ServiceName"
}

# --- the agent's install step: data folder, token, device id, proxy, service options.
# The token goes through standard input, never on a command line or into a file
# outside the private data folder.
$stepArgs = @($InstallStepArg, '--token-file', '-')
if ($ProxyUrl) { $stepArgs += @('--proxy-url', $ProxyUrl) }
$plainToken | & $ExeTarget @stepArgs
$stepStatus = $LASTEXITCODE
Remove-Variable plainToken
if ($stepStatus -ne 0) {
    throw "The agent's install step failed ($stepStatus): see the lines above and $DataDir\tavrin-agent.log"
}

Start-Service -Name $ServiceName
(Get-Service -Name $ServiceName).WaitForStatus('Running', [TimeSpan]::FromSeconds(30))
Write-Host "$ServiceName is running. State and log: $DataDir (tavrin-agent.log)"
