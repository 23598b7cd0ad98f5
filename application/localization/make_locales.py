#!/usr/bin/env python3
"""Writes the locale files of the message catalogue (locales/<locale>.json).

The catalogue keys are the English texts; "<game>" stands for the product name and is
filled in at run time, like "<space>", "<folder>" and "<reason>" in the texts that name
them. Every file carries all keys in catalogue order, each with a one-element array; an
empty string marks a key that is not translated yet, so the English text is shown. The
first thirteen keys are the original catalogue; the ones after them (NEW_KEYS) tell the
player what happened and what to do, and have English texts only so far. Run it after
changing a translation and commit the files it writes:

    python3 application/localization/make_locales.py
"""
import json
import os

KEYS = [
    "Unable to download <game>. Please try again later.",
    "Unable to download the <game> Native Launcher.",
    "Unable to update the <game> Game Launcher.",
    "Unable to download the <game> Runtime Environment.",
    "Unable to update the <game> Runtime Environment.",
    "Unable to update the <game> Native Launcher.",
    "Unable to relaunch the Tesselon bootstrap.",
    "Unable to start the <game> Runtime Environment. This is most likely caused by a corruption. Please try to reinstall <game>.",
    "Unable to start <game>, if you are running from a dmg, please drag to Applications and try again.",
    "Unable to initialize the network library.",
    "You are about to uninstall the Tesselon Dravosk Launcher. Would you like to uninstall the game too? Your saved game data will not be removed.",
    "<game> Launcher Uninstaller",
    "<game> Launcher",
]

# Failures a player can meet, each saying what happened and what to do.
NEW_KEYS = [
    "<game> could not be installed because the update server could not be reached. Connect to the internet and start <game> again.",
    "<game> could not be updated because the update server could not be reached. Connect to the internet and start <game> again to update it.",
    "<game> could not be installed because the update server keeps sending damaged files. Please try again later.",
    "<game> could not be updated because the update server keeps sending damaged files. Please try again later.",
    "There is not enough free disk space for <game>: <space>. Free some space and start <game> again.",
    "The installed version of <game> is started now.",
    "<game> cannot keep its files in the folder \"<folder>\": <reason>. Make sure that this folder belongs to you and that you can write to it, or start <game> with --workDir=FOLDER to use another folder.",
]
ENGLISH = ("en-US", "en-CA", "en-GB", "en-AU", "en-NZ")
PLACEHOLDERS = ("<game>", "<space>", "<folder>", "<reason>")

LOCALES = """
af-ZA ar-SA ast-ES az-AZ ba-RU bar be-BY bg-BG br-FR brb bs-BA ca-ES cs-CZ cy-GB da-DK de-AT
de-CH de-DE el-GR en-AU en-CA en-GB en-NZ en-PT en-UD en-US enp enws eo-UY es-AR es-CL es-EC
es-ES es-MX es-UY es-VE esan et-EE eu-ES fa-IR fi-FI fil-PH fo-FO fr-CA fr-FR fra-DE fy-NL
ga-IE gd-GB gl-ES got-DE gv-IM haw-US he-IL hi-IN hr-HR hu-HU hy-AM id-ID ig-NG io-EN is-IS
isv it-IT ja-JP jbo-EN ka-GE kab-KAB kk-KZ kn-IN ko-KR ksh kw-GB la-LA lb-LU li-LI lol-US lt-LT
lv-LV mi-NZ mk-MK mn-MN moh-CA ms-MY mt-MT nds-DE nl-BE nl-NL nn-NO no-NO nuk oc-FR oj-CA ovd
pl-PL pt-BR pt-PT qya-AA ro-RO ru-RU scn se-NO sk-SK sl-SI so-SO sq-AL sr-SP sv-SE swg sxu szl
ta-IN th-TH tl-PH tlh-AA tr-TR tt-RU tzl-TZL uk-UA val-ES vec-IT vi-VN yi-DE yo-NG zh-CN zh-TW
""".split()

# The English texts as shown; the uninstall question gets a line break after its question.
EN_US = list(KEYS)
EN_US[10] = KEYS[10].replace("too? ", "too?\n")

EN_GB = [t.replace("initialize", "initialise") for t in EN_US]

T = {
    "en-US": EN_US,
    "en-CA": EN_US,
    "en-GB": EN_GB,
    "en-AU": EN_GB,
    "en-NZ": EN_GB,
    "cs-CZ": [
        "<game> se nepodařilo stáhnout. Zkuste to prosím později.",
        "Nativní spouštěč <game> se nepodařilo stáhnout.",
        "Herní spouštěč <game> se nepodařilo aktualizovat.",
        "Běhové prostředí <game> se nepodařilo stáhnout.",
        "Běhové prostředí <game> se nepodařilo aktualizovat.",
        "Nativní spouštěč <game> se nepodařilo aktualizovat.",
        "Zavaděč Tesselon se nepodařilo znovu spustit.",
        "Běhové prostředí <game> se nepodařilo spustit. Příčinou jsou nejspíše poškozené soubory. Zkuste prosím <game> přeinstalovat.",
        "<game> se nepodařilo spustit. Pokud hru spouštíte z obrazu dmg, přetáhněte ji do složky Aplikace a zkuste to znovu.",
        "Síťovou knihovnu se nepodařilo inicializovat.",
        "Chystáte se odinstalovat Tesselon Dravosk Launcher. Chcete odinstalovat také hru?\nVaše uložená herní data nebudou odstraněna.",
        "Odinstalační program <game> Launcher",
        "<game> Launcher",
    ],
    "da-DK": [
        "<game> kunne ikke downloades. Prøv igen senere.",
        "Den indbyggede launcher til <game> kunne ikke downloades.",
        "Spil-launcheren til <game> kunne ikke opdateres.",
        "Kørselsmiljøet til <game> kunne ikke downloades.",
        "Kørselsmiljøet til <game> kunne ikke opdateres.",
        "Den indbyggede launcher til <game> kunne ikke opdateres.",
        "Tesselon-bootstrappen kunne ikke genstartes.",
        "Kørselsmiljøet til <game> kunne ikke startes. Det skyldes sandsynligvis beskadigede filer. Prøv at geninstallere <game>.",
        "<game> kunne ikke startes. Hvis du kører det fra en dmg-fil, skal du trække det til Programmer og prøve igen.",
        "Netværksbiblioteket kunne ikke initialiseres.",
        "Du er ved at afinstallere Tesselon Dravosk Launcher. Vil du også afinstallere spillet?\nDine gemte spildata bliver ikke fjernet.",
        "Afinstallationsprogram til <game> Launcher",
        "<game> Launcher",
    ],
    "de-DE": [
        "<game> konnte nicht heruntergeladen werden. Bitte versuche es später erneut.",
        "Der native Launcher von <game> konnte nicht heruntergeladen werden.",
        "Der Spiel-Launcher von <game> konnte nicht aktualisiert werden.",
        "Die Laufzeitumgebung von <game> konnte nicht heruntergeladen werden.",
        "Die Laufzeitumgebung von <game> konnte nicht aktualisiert werden.",
        "Der native Launcher von <game> konnte nicht aktualisiert werden.",
        "Der Tesselon-Bootstrap konnte nicht neu gestartet werden.",
        "Die Laufzeitumgebung von <game> konnte nicht gestartet werden. Die Ursache sind höchstwahrscheinlich beschädigte Dateien. Bitte installiere <game> neu.",
        "<game> konnte nicht gestartet werden. Falls du es aus einem DMG-Image startest, ziehe es bitte in den Ordner „Programme“ und versuche es erneut.",
        "Die Netzwerkbibliothek konnte nicht initialisiert werden.",
        "Du bist dabei, den Tesselon Dravosk Launcher zu deinstallieren. Möchtest du auch das Spiel deinstallieren?\nDeine gespeicherten Spieldaten werden nicht entfernt.",
        "Deinstallationsprogramm für <game> Launcher",
        "<game> Launcher",
    ],
    "es-ES": [
        "No se ha podido descargar <game>. Inténtalo de nuevo más tarde.",
        "No se ha podido descargar el lanzador nativo de <game>.",
        "No se ha podido actualizar el lanzador del juego de <game>.",
        "No se ha podido descargar el entorno de ejecución de <game>.",
        "No se ha podido actualizar el entorno de ejecución de <game>.",
        "No se ha podido actualizar el lanzador nativo de <game>.",
        "No se ha podido reiniciar el programa de arranque de Tesselon.",
        "No se ha podido iniciar el entorno de ejecución de <game>. Lo más probable es que se deba a archivos dañados. Intenta reinstalar <game>.",
        "No se ha podido iniciar <game>. Si lo estás ejecutando desde un dmg, arrástralo a Aplicaciones e inténtalo de nuevo.",
        "No se ha podido inicializar la biblioteca de red.",
        "Estás a punto de desinstalar Tesselon Dravosk Launcher. ¿Quieres desinstalar también el juego?\nTus partidas guardadas no se eliminarán.",
        "Desinstalador de <game> Launcher",
        "<game> Launcher",
    ],
    "es-MX": [
        "No se pudo descargar <game>. Vuelve a intentarlo más tarde.",
        "No se pudo descargar el lanzador nativo de <game>.",
        "No se pudo actualizar el lanzador del juego de <game>.",
        "No se pudo descargar el entorno de ejecución de <game>.",
        "No se pudo actualizar el entorno de ejecución de <game>.",
        "No se pudo actualizar el lanzador nativo de <game>.",
        "No se pudo reiniciar el programa de arranque de Tesselon.",
        "No se pudo iniciar el entorno de ejecución de <game>. Lo más probable es que se deba a archivos dañados. Intenta reinstalar <game>.",
        "No se pudo iniciar <game>. Si lo estás ejecutando desde un dmg, arrástralo a Aplicaciones y vuelve a intentarlo.",
        "No se pudo inicializar la biblioteca de red.",
        "Estás a punto de desinstalar Tesselon Dravosk Launcher. ¿Quieres desinstalar también el juego?\nTus partidas guardadas no se borrarán.",
        "Desinstalador de <game> Launcher",
        "<game> Launcher",
    ],
    "fi-FI": [
        "<game>-pelin lataaminen epäonnistui. Yritä myöhemmin uudelleen.",
        "<game>-pelin natiivin käynnistimen lataaminen epäonnistui.",
        "<game>-pelin pelikäynnistimen päivittäminen epäonnistui.",
        "<game>-pelin suoritusympäristön lataaminen epäonnistui.",
        "<game>-pelin suoritusympäristön päivittäminen epäonnistui.",
        "<game>-pelin natiivin käynnistimen päivittäminen epäonnistui.",
        "Tesselon-käynnistysohjelman uudelleenkäynnistys epäonnistui.",
        "<game>-pelin suoritusympäristön käynnistäminen epäonnistui. Syynä ovat todennäköisesti vioittuneet tiedostot. Yritä asentaa <game> uudelleen.",
        "<game>-pelin käynnistäminen epäonnistui. Jos suoritat peliä dmg-levykuvasta, vedä se Ohjelmat-kansioon ja yritä uudelleen.",
        "Verkkokirjaston alustaminen epäonnistui.",
        "Olet poistamassa Tesselon Dravosk Launcher -sovelluksen asennusta. Haluatko poistaa myös pelin?\nTallennettuja pelitietojasi ei poisteta.",
        "<game> Launcher -sovelluksen asennuksen poisto",
        "<game> Launcher",
    ],
    "fr-FR": [
        "Impossible de télécharger <game>. Veuillez réessayer plus tard.",
        "Impossible de télécharger le lanceur natif de <game>.",
        "Impossible de mettre à jour le lanceur de jeu de <game>.",
        "Impossible de télécharger l’environnement d’exécution de <game>.",
        "Impossible de mettre à jour l’environnement d’exécution de <game>.",
        "Impossible de mettre à jour le lanceur natif de <game>.",
        "Impossible de relancer le programme d’amorçage de Tesselon.",
        "Impossible de démarrer l’environnement d’exécution de <game>. Cela est très probablement dû à des fichiers endommagés. Veuillez réinstaller <game>.",
        "Impossible de démarrer <game>. Si vous l’exécutez depuis une image disque (dmg), faites-le glisser dans le dossier Applications, puis réessayez.",
        "Impossible d’initialiser la bibliothèque réseau.",
        "Vous êtes sur le point de désinstaller Tesselon Dravosk Launcher. Voulez-vous également désinstaller le jeu\u00a0?\nVos données de jeu sauvegardées ne seront pas supprimées.",
        "Programme de désinstallation de <game> Launcher",
        "<game> Launcher",
    ],
    "hu-HU": [
        "Nem sikerült letölteni a(z) <game> játékot. Kérjük, próbáld újra később.",
        "Nem sikerült letölteni a(z) <game> natív indítóprogramját.",
        "Nem sikerült frissíteni a(z) <game> játékindítóját.",
        "Nem sikerült letölteni a(z) <game> futtatókörnyezetét.",
        "Nem sikerült frissíteni a(z) <game> futtatókörnyezetét.",
        "Nem sikerült frissíteni a(z) <game> natív indítóprogramját.",
        "Nem sikerült újraindítani a Tesselon bootstrap programot.",
        "Nem sikerült elindítani a(z) <game> futtatókörnyezetét. Ezt valószínűleg sérült fájlok okozzák. Kérjük, telepítsd újra a(z) <game> játékot.",
        "Nem sikerült elindítani a(z) <game> játékot. Ha dmg-fájlból futtatod, húzd az Alkalmazások mappába, majd próbáld újra.",
        "Nem sikerült inicializálni a hálózati könyvtárat.",
        "A Tesselon Dravosk Launcher eltávolítására készülsz. Szeretnéd a játékot is eltávolítani?\nA mentett játékadataid nem törlődnek.",
        "<game> Launcher eltávolító",
        "<game> Launcher",
    ],
    "it-IT": [
        "Impossibile scaricare <game>. Riprova più tardi.",
        "Impossibile scaricare il launcher nativo di <game>.",
        "Impossibile aggiornare il launcher di gioco di <game>.",
        "Impossibile scaricare l’ambiente di runtime di <game>.",
        "Impossibile aggiornare l’ambiente di runtime di <game>.",
        "Impossibile aggiornare il launcher nativo di <game>.",
        "Impossibile riavviare il bootstrap di Tesselon.",
        "Impossibile avviare l’ambiente di runtime di <game>. Molto probabilmente la causa sono dei file danneggiati. Prova a reinstallare <game>.",
        "Impossibile avviare <game>. Se lo stai eseguendo da un dmg, trascinalo nella cartella Applicazioni e riprova.",
        "Impossibile inizializzare la libreria di rete.",
        "Stai per disinstallare Tesselon Dravosk Launcher. Vuoi disinstallare anche il gioco?\nI dati di gioco salvati non verranno rimossi.",
        "Programma di disinstallazione di <game> Launcher",
        "<game> Launcher",
    ],
    "ja-JP": [
        "<game> をダウンロードできませんでした。しばらくしてからもう一度お試しください。",
        "<game> ネイティブランチャーをダウンロードできませんでした。",
        "<game> ゲームランチャーを更新できませんでした。",
        "<game> ランタイム環境をダウンロードできませんでした。",
        "<game> ランタイム環境を更新できませんでした。",
        "<game> ネイティブランチャーを更新できませんでした。",
        "Tesselon ブートストラップを再起動できませんでした。",
        "<game> ランタイム環境を起動できませんでした。ファイルが破損している可能性があります。<game> を再インストールしてください。",
        "<game> を起動できませんでした。dmg から実行している場合は、「アプリケーション」フォルダにドラッグしてから、もう一度お試しください。",
        "ネットワークライブラリを初期化できませんでした。",
        "Tesselon Dravosk Launcher をアンインストールしようとしています。ゲームもアンインストールしますか？\n保存したゲームデータは削除されません。",
        "<game> Launcher アンインストーラー",
        "<game> Launcher",
    ],
    "ko-KR": [
        "<game>을(를) 다운로드할 수 없습니다. 나중에 다시 시도해 주세요.",
        "<game> 네이티브 런처를 다운로드할 수 없습니다.",
        "<game> 게임 런처를 업데이트할 수 없습니다.",
        "<game> 런타임 환경을 다운로드할 수 없습니다.",
        "<game> 런타임 환경을 업데이트할 수 없습니다.",
        "<game> 네이티브 런처를 업데이트할 수 없습니다.",
        "Tesselon 부트스트랩을 다시 실행할 수 없습니다.",
        "<game> 런타임 환경을 시작할 수 없습니다. 파일이 손상되었을 가능성이 높습니다. <game>을(를) 다시 설치해 주세요.",
        "<game>을(를) 시작할 수 없습니다. dmg에서 실행 중이라면 응용 프로그램 폴더로 드래그한 후 다시 시도해 주세요.",
        "네트워크 라이브러리를 초기화할 수 없습니다.",
        "Tesselon Dravosk Launcher를 제거하려고 합니다. 게임도 제거하시겠습니까?\n저장된 게임 데이터는 삭제되지 않습니다.",
        "<game> Launcher 제거 프로그램",
        "<game> Launcher",
    ],
    "nl-NL": [
        "Kan <game> niet downloaden. Probeer het later opnieuw.",
        "Kan de native launcher van <game> niet downloaden.",
        "Kan de gamelauncher van <game> niet bijwerken.",
        "Kan de runtime-omgeving van <game> niet downloaden.",
        "Kan de runtime-omgeving van <game> niet bijwerken.",
        "Kan de native launcher van <game> niet bijwerken.",
        "Kan de Tesselon-bootstrap niet opnieuw starten.",
        "Kan de runtime-omgeving van <game> niet starten. Dit komt waarschijnlijk door beschadigde bestanden. Probeer <game> opnieuw te installeren.",
        "Kan <game> niet starten. Als je het vanuit een dmg uitvoert, sleep het dan naar Programma’s en probeer het opnieuw.",
        "Kan de netwerkbibliotheek niet initialiseren.",
        "Je staat op het punt de Tesselon Dravosk Launcher te verwijderen. Wil je de game ook verwijderen?\nJe opgeslagen gamegegevens worden niet verwijderd.",
        "Verwijderprogramma van <game> Launcher",
        "<game> Launcher",
    ],
    "nn-NO": [
        "Klarte ikkje å lasta ned <game>. Prøv igjen seinare.",
        "Klarte ikkje å lasta ned det innebygde oppstartsprogrammet for <game>.",
        "Klarte ikkje å oppdatera oppstartsprogrammet for spelet <game>.",
        "Klarte ikkje å lasta ned køyremiljøet for <game>.",
        "Klarte ikkje å oppdatera køyremiljøet for <game>.",
        "Klarte ikkje å oppdatera det innebygde oppstartsprogrammet for <game>.",
        "Klarte ikkje å starta Tesselon-bootstrap på nytt.",
        "Klarte ikkje å starta køyremiljøet for <game>. Dette kjem truleg av skadde filer. Prøv å installera <game> på nytt.",
        "Klarte ikkje å starta <game>. Dersom du køyrer det frå ei dmg-fil, må du dra det til Program og prøva igjen.",
        "Klarte ikkje å initialisera nettverksbiblioteket.",
        "Du er i ferd med å avinstallera Tesselon Dravosk Launcher. Vil du avinstallera spelet òg?\nLagra speldata blir ikkje fjerna.",
        "Avinstalleringsprogram for <game> Launcher",
        "<game> Launcher",
    ],
    "no-NO": [
        "Kunne ikke laste ned <game>. Prøv igjen senere.",
        "Kunne ikke laste ned det innebygde oppstartsprogrammet for <game>.",
        "Kunne ikke oppdatere oppstartsprogrammet for spillet <game>.",
        "Kunne ikke laste ned kjøremiljøet for <game>.",
        "Kunne ikke oppdatere kjøremiljøet for <game>.",
        "Kunne ikke oppdatere det innebygde oppstartsprogrammet for <game>.",
        "Kunne ikke starte Tesselon-bootstrap på nytt.",
        "Kunne ikke starte kjøremiljøet for <game>. Dette skyldes mest sannsynlig skadde filer. Prøv å installere <game> på nytt.",
        "Kunne ikke starte <game>. Hvis du kjører det fra en dmg-fil, må du dra det til Programmer og prøve igjen.",
        "Kunne ikke initialisere nettverksbiblioteket.",
        "Du er i ferd med å avinstallere Tesselon Dravosk Launcher. Vil du også avinstallere spillet?\nLagrede spilldata blir ikke fjernet.",
        "Avinstalleringsprogram for <game> Launcher",
        "<game> Launcher",
    ],
    "pl-PL": [
        "Nie udało się pobrać gry <game>. Spróbuj ponownie później.",
        "Nie udało się pobrać natywnego launchera gry <game>.",
        "Nie udało się zaktualizować launchera gry <game>.",
        "Nie udało się pobrać środowiska uruchomieniowego gry <game>.",
        "Nie udało się zaktualizować środowiska uruchomieniowego gry <game>.",
        "Nie udało się zaktualizować natywnego launchera gry <game>.",
        "Nie udało się ponownie uruchomić programu rozruchowego Tesselon.",
        "Nie udało się uruchomić środowiska uruchomieniowego gry <game>. Najprawdopodobniej przyczyną są uszkodzone pliki. Spróbuj ponownie zainstalować grę <game>.",
        "Nie udało się uruchomić gry <game>. Jeśli uruchamiasz ją z obrazu dmg, przeciągnij ją do folderu Aplikacje i spróbuj ponownie.",
        "Nie udało się zainicjować biblioteki sieciowej.",
        "Zamierzasz odinstalować Tesselon Dravosk Launcher. Czy chcesz również odinstalować grę?\nZapisane dane gry nie zostaną usunięte.",
        "Dezinstalator <game> Launcher",
        "<game> Launcher",
    ],
    "pt-BR": [
        "Não foi possível baixar <game>. Tente novamente mais tarde.",
        "Não foi possível baixar o inicializador nativo de <game>.",
        "Não foi possível atualizar o inicializador do jogo de <game>.",
        "Não foi possível baixar o ambiente de execução de <game>.",
        "Não foi possível atualizar o ambiente de execução de <game>.",
        "Não foi possível atualizar o inicializador nativo de <game>.",
        "Não foi possível reiniciar o bootstrap do Tesselon.",
        "Não foi possível iniciar o ambiente de execução de <game>. Provavelmente isso foi causado por arquivos corrompidos. Tente reinstalar <game>.",
        "Não foi possível iniciar <game>. Se você estiver executando a partir de um dmg, arraste-o para Aplicativos e tente novamente.",
        "Não foi possível inicializar a biblioteca de rede.",
        "Você está prestes a desinstalar o Tesselon Dravosk Launcher. Deseja desinstalar o jogo também?\nOs dados salvos do jogo não serão removidos.",
        "Desinstalador do <game> Launcher",
        "<game> Launcher",
    ],
    "pt-PT": [
        "Não foi possível transferir <game>. Tente novamente mais tarde.",
        "Não foi possível transferir o iniciador nativo de <game>.",
        "Não foi possível atualizar o iniciador do jogo de <game>.",
        "Não foi possível transferir o ambiente de execução de <game>.",
        "Não foi possível atualizar o ambiente de execução de <game>.",
        "Não foi possível atualizar o iniciador nativo de <game>.",
        "Não foi possível reiniciar o bootstrap do Tesselon.",
        "Não foi possível iniciar o ambiente de execução de <game>. Isto deve-se muito provavelmente a ficheiros danificados. Tente reinstalar <game>.",
        "Não foi possível iniciar <game>. Se o estiver a executar a partir de um dmg, arraste-o para Aplicações e tente novamente.",
        "Não foi possível inicializar a biblioteca de rede.",
        "Está prestes a desinstalar o Tesselon Dravosk Launcher. Pretende desinstalar também o jogo?\nOs dados de jogo guardados não serão removidos.",
        "Desinstalador do <game> Launcher",
        "<game> Launcher",
    ],
    "ru-RU": [
        "Не удалось загрузить <game>. Повторите попытку позже.",
        "Не удалось загрузить нативный лаунчер <game>.",
        "Не удалось обновить игровой лаунчер <game>.",
        "Не удалось загрузить среду выполнения <game>.",
        "Не удалось обновить среду выполнения <game>.",
        "Не удалось обновить нативный лаунчер <game>.",
        "Не удалось перезапустить загрузчик Tesselon.",
        "Не удалось запустить среду выполнения <game>. Скорее всего, это вызвано повреждением файлов. Попробуйте переустановить <game>.",
        "Не удалось запустить <game>. Если вы запускаете игру из образа dmg, перетащите её в папку «Программы» и повторите попытку.",
        "Не удалось инициализировать сетевую библиотеку.",
        "Вы собираетесь удалить Tesselon Dravosk Launcher. Удалить также и игру?\nСохранённые данные игры не будут удалены.",
        "Программа удаления <game> Launcher",
        "<game> Launcher",
    ],
    "sv-SE": [
        "Det gick inte att ladda ned <game>. Försök igen senare.",
        "Det gick inte att ladda ned det inbyggda startprogrammet för <game>.",
        "Det gick inte att uppdatera spelstartprogrammet för <game>.",
        "Det gick inte att ladda ned körmiljön för <game>.",
        "Det gick inte att uppdatera körmiljön för <game>.",
        "Det gick inte att uppdatera det inbyggda startprogrammet för <game>.",
        "Det gick inte att starta om Tesselon-bootstrap.",
        "Det gick inte att starta körmiljön för <game>. Det beror troligen på skadade filer. Försök att installera om <game>.",
        "Det gick inte att starta <game>. Om du kör programmet från en dmg-fil drar du det till Program och försöker igen.",
        "Det gick inte att initiera nätverksbiblioteket.",
        "Du håller på att avinstallera Tesselon Dravosk Launcher. Vill du avinstallera spelet också?\nDina sparade speldata tas inte bort.",
        "Avinstallationsprogram för <game> Launcher",
        "<game> Launcher",
    ],
    "tr-TR": [
        "<game> indirilemedi. Lütfen daha sonra tekrar deneyin.",
        "<game> yerel başlatıcısı indirilemedi.",
        "<game> oyun başlatıcısı güncellenemedi.",
        "<game> çalışma zamanı ortamı indirilemedi.",
        "<game> çalışma zamanı ortamı güncellenemedi.",
        "<game> yerel başlatıcısı güncellenemedi.",
        "Tesselon önyükleyicisi yeniden başlatılamadı.",
        "<game> çalışma zamanı ortamı başlatılamadı. Bunun nedeni büyük olasılıkla bozuk dosyalardır. Lütfen <game> oyununu yeniden yüklemeyi deneyin.",
        "<game> başlatılamadı. Bir dmg dosyasından çalıştırıyorsanız lütfen Uygulamalar klasörüne sürükleyip tekrar deneyin.",
        "Ağ kütüphanesi başlatılamadı.",
        "Tesselon Dravosk Launcher’ı kaldırmak üzeresiniz. Oyunu da kaldırmak ister misiniz?\nKayıtlı oyun verileriniz silinmeyecek.",
        "<game> Launcher Kaldırma Programı",
        "<game> Launcher",
    ],
    "uk-UA": [
        "Не вдалося завантажити <game>. Спробуйте пізніше.",
        "Не вдалося завантажити нативний лаунчер <game>.",
        "Не вдалося оновити ігровий лаунчер <game>.",
        "Не вдалося завантажити середовище виконання <game>.",
        "Не вдалося оновити середовище виконання <game>.",
        "Не вдалося оновити нативний лаунчер <game>.",
        "Не вдалося перезапустити завантажувач Tesselon.",
        "Не вдалося запустити середовище виконання <game>. Найімовірніше, це спричинено пошкодженням файлів. Спробуйте перевстановити <game>.",
        "Не вдалося запустити <game>. Якщо ви запускаєте гру з образу dmg, перетягніть її до теки «Програми» і спробуйте ще раз.",
        "Не вдалося ініціалізувати мережеву бібліотеку.",
        "Ви збираєтеся видалити Tesselon Dravosk Launcher. Бажаєте також видалити гру?\nЗбережені дані гри не буде видалено.",
        "Програма видалення <game> Launcher",
        "<game> Launcher",
    ],
    "zh-CN": [
        "无法下载 <game>。请稍后重试。",
        "无法下载 <game> 原生启动器。",
        "无法更新 <game> 游戏启动器。",
        "无法下载 <game> 运行时环境。",
        "无法更新 <game> 运行时环境。",
        "无法更新 <game> 原生启动器。",
        "无法重新启动 Tesselon 引导程序。",
        "无法启动 <game> 运行时环境。这很可能是文件损坏导致的。请尝试重新安装 <game>。",
        "无法启动 <game>。如果你是从 dmg 中运行的，请将其拖到“应用程序”文件夹后重试。",
        "无法初始化网络库。",
        "你即将卸载 Tesselon Dravosk Launcher。是否也要卸载游戏？\n你保存的游戏数据不会被删除。",
        "<game> Launcher 卸载程序",
        "<game> Launcher",
    ],
    "zh-TW": [
        "無法下載 <game>。請稍後再試。",
        "無法下載 <game> 原生啟動器。",
        "無法更新 <game> 遊戲啟動器。",
        "無法下載 <game> 執行環境。",
        "無法更新 <game> 執行環境。",
        "無法更新 <game> 原生啟動器。",
        "無法重新啟動 Tesselon 啟動載入程式。",
        "無法啟動 <game> 執行環境。這很可能是檔案毀損所致。請嘗試重新安裝 <game>。",
        "無法啟動 <game>。如果您是從 dmg 執行，請將其拖曳到「應用程式」資料夾後再試一次。",
        "無法初始化網路程式庫。",
        "您即將解除安裝 Tesselon Dravosk Launcher。是否也要解除安裝遊戲？\n您儲存的遊戲資料不會被移除。",
        "<game> Launcher 解除安裝程式",
        "<game> Launcher",
    ],
}

# Regional variants that read the same as their main language.
T["de-AT"] = T["de-DE"]
T["de-CH"] = [t.replace("ß", "ss").replace("„", "«").replace("“", "»") for t in T["de-DE"]]
T["nl-BE"] = T["nl-NL"]
T["fr-CA"] = [t.replace("\u00a0?", "?") for t in T["fr-FR"]]
for variant in ("es-AR", "es-CL", "es-EC", "es-UY", "es-VE"):
    T[variant] = T["es-MX"]


def document(texts):
    messages = {key: [text] for key, text in zip(KEYS + NEW_KEYS, texts)}
    return {"domain": "messages", "locale_data": {"messages": messages}}


def main():
    assert len(LOCALES) == 126 and len(set(LOCALES)) == 126
    untranslated = [""] * len(KEYS)
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "locales")
    os.makedirs(folder, exist_ok=True)
    for locale in LOCALES:
        texts = T.get(locale, untranslated)
        assert len(texts) == len(KEYS), locale
        texts = texts + (list(NEW_KEYS) if locale in ENGLISH else [""] * len(NEW_KEYS))
        for key, text in zip(KEYS + NEW_KEYS, texts):
            for placeholder in PLACEHOLDERS:
                assert text == "" or key.count(placeholder) == text.count(placeholder), (locale, key)
        with open(os.path.join(folder, locale + ".json"), "w", encoding="utf-8", newline="\n") as out:
            json.dump(document(texts), out, ensure_ascii=False, indent=2)
            out.write("\n")
    unknown = sorted(set(T) - set(LOCALES))
    assert not unknown, unknown


if __name__ == "__main__":
    main()
